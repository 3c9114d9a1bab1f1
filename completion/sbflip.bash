# bash completion for sbflip-forward and sbflip-reverse:
#   PROGRAM [--debug|--fix] <device file|disk image file>

_sbflip()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    case $COMP_CWORD in
        1)
            # The options first; a path may stand alone as well.
            if [[ $cur == -* || -z $cur ]]; then
                COMPREPLY=($(compgen -W '--debug --fix' -- "$cur"))
                [[ -n $cur ]] && return
            fi
            ;;
        2)
            # A path follows only an option.
            [[ ${COMP_WORDS[1]} == --debug || ${COMP_WORDS[1]} == --fix ]] ||
                return
            ;;
        *)
            return
            ;;
    esac
    # Device nodes and image files: any file, with directories to descend.
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    COMPREPLY+=($(compgen -f -- "$cur"))
}
complete -F _sbflip sbflip-forward sbflip-reverse
