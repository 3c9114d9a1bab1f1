# bash completion for sbflip-forward and sbflip-reverse:
#   PROGRAM [--debug|--fix] <device file|disk image file>
#
# Device names under /dev/disk/by-path and by-id hold ':' and '=', where
# readline splits words (COMP_WORDBREAKS). The line is therefore read as the
# shell splits it: by bash-completion's own helpers where they are loaded,
# else from COMP_LINE; its escapes are undone, and what readline does not
# take for the word is trimmed off each completion.

# Sets words, cword and cur from the line up to the cursor, split at blanks
# only. A fallback for shells without bash-completion: quotes and escaped
# blanks are not understood.
_sbflip_split_line()
{
    local line=${COMP_LINE:0:COMP_POINT}
    read -ra words <<<"$line"
    [[ -z $line || $line == *[[:blank:]] ]] && words+=("")
    cword=$((${#words[@]} - 1))
    cur=${words[cword]}
}

# Adds to COMPREPLY the files that cur names the start of. cur is the word
# as typed, where a backslash escapes the next character (as -o filenames
# writes ':' and '=' back); quotes are not understood. Readline replaces
# only the text after the last ':' or '=' of COMP_WORDBREAKS that no
# backslash escapes, so that part of the name is trimmed off each file.
_sbflip_files()
{
    local name= c
    local -i i cut=0 first=${#COMPREPLY[@]}
    for ((i = 0; i < ${#cur}; i++)); do
        c=${cur:i:1}
        if [[ $c == \\ ]]; then
            ((i++))
            name+=${cur:i:1}
            continue
        fi
        name+=$c
        if [[ ($c == : || $c == =) && $COMP_WORDBREAKS == *"$c"* ]]; then
            cut=${#name}
        fi
    done
    local IFS=$'\n'
    COMPREPLY+=($(compgen -f -- "$name"))
    for ((i = first; i < ${#COMPREPLY[@]}; i++)); do
        COMPREPLY[i]=${COMPREPLY[i]:cut}
    done
}

_sbflip()
{
    local cur words cword
    COMPREPLY=()
    if declare -F _init_completion >/dev/null; then
        _init_completion -n := || return
    else
        _sbflip_split_line
    fi
    case $cword in
        1)
            # The options first; a path may stand alone as well.
            if [[ $cur == -* || -z $cur ]]; then
                COMPREPLY=($(compgen -W '--debug --fix' -- "$cur"))
                [[ -n $cur ]] && return
            fi
            ;;
        2)
            # A path follows only an option.
            [[ ${words[1]} == --debug || ${words[1]} == --fix ]] || return
            ;;
        *)
            return
            ;;
    esac
    # Device nodes and image files: any file, with directories to descend.
    compopt -o filenames 2>/dev/null
    _sbflip_files
}
complete -F _sbflip sbflip-forward sbflip-reverse
