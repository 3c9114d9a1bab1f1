# bash completion for sbflip-forward and sbflip-reverse:
#   PROGRAM [--debug|--fix] <device file|disk image file>
#
# Device names under /dev/disk/by-path and by-id hold ':' and '=', where
# readline splits words (COMP_WORDBREAKS). The line is therefore read as the
# shell splits it: by bash-completion's own helpers where they are loaded,
# else from COMP_LINE; and what readline takes for the word is trimmed off
# each completion.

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

# Removes from each completion the part of cur up to its last ':' or '='
# that readline splits at: readline replaces only the text after it.
_sbflip_trim_breaks()
{
    local head=$1 c i
    local -i cut=0
    for ((i = ${#head} - 1; i >= 0; i--)); do
        c=${head:i:1}
        if [[ ($c == : || $c == =) && $COMP_WORDBREAKS == *"$c"* ]]; then
            cut=$((i + 1))
            break
        fi
    done
    ((cut > 0)) || return 0
    for i in "${!COMPREPLY[@]}"; do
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
    local IFS=$'\n'
    COMPREPLY+=($(compgen -f -- "$cur"))
    _sbflip_trim_breaks "$cur"
}
complete -F _sbflip sbflip-forward sbflip-reverse
