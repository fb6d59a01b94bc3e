# bash completion for ovtune(1). Each command's options are listed as its
# --help lists them; a test compares the two.

_ovtune() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD-1]}
    # "--models=DIR": bash splits the word at '='.
    if [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
        prev=${COMP_WORDS[COMP_CWORD-2]}
    elif [[ $cur == = ]]; then
        cur=
    fi

    local cmd=generate i=1
    case ${COMP_WORDS[1]} in
        generate|check|verify|serve) cmd=${COMP_WORDS[1]}; i=2 ;;
    esac

    local opts dirs_after values_after
    case $cmd in
        generate)
            opts='-h --help --version -m --models -s --seconds --seed -c --count
                  -o --output --output-dir --format -y --overwrite -n --no-clobber
                  --normalize --true-peak --no-analysis --no-tags -p --prompt -i --input --allow-any-path --shard
                  --jobs --json -q --quiet --manifest'
            dirs_after='-m --models --output-dir'
            values_after='-s --seconds --seed -c --count -p --prompt --normalize --true-peak --shard --jobs' ;;
        check)
            opts='-h --help --json'
            dirs_after=''
            values_after='' ;;
        verify)
            opts='-h --help -m --models --json -q --quiet'
            dirs_after='-m --models'
            values_after='' ;;
        serve)
            opts='-h --help -m --models --host --port --data --queue --token --insecure-public --allow-host --cors-origin --keep --max-disk --workers'
            dirs_after='-m --models --data'
            values_after='--host --port --queue --token --workers' ;;
    esac

    COMPREPLY=()
    if [[ " $dirs_after " == *" $prev "* ]]; then
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return
    fi
    case $prev in
        -o|--output|-i|--input) mapfile -t COMPREPLY < <(compgen -f -- "$cur"); return ;;
        --format) mapfile -t COMPREPLY < <(compgen -W 'wav wav16 wav24 flac ogg mp3' -- "$cur"); return ;;
        --workers|--jobs) mapfile -t COMPREPLY < <(compgen -W 'auto' -- "$cur"); return ;;
    esac
    # A number or a prompt: nothing to offer.
    [[ " $values_after " == *" $prev "* ]] && return

    local past_dashes=0 j
    for ((j = i; j < COMP_CWORD; j++)); do
        [[ ${COMP_WORDS[j]} == -- ]] && past_dashes=1
    done
    if [[ $past_dashes == 0 && $cur == -* ]]; then
        # shellcheck disable=SC2086
        mapfile -t COMPREPLY < <(compgen -W "$opts" -- "$cur")
        return
    fi

    case $cmd in
        serve) ;;
        check) mapfile -t COMPREPLY < <(compgen -d -- "$cur") ;;
        verify)
            # Manifests, and directories on the way to them.
            mapfile -t COMPREPLY < <(compgen -d -- "$cur"; compgen -f -X '!*.json' -- "$cur") ;;
        generate)
            # The first word may also name a command; the rest is the prompt.
            if [[ $COMP_CWORD == 1 ]]; then
                mapfile -t COMPREPLY < <(compgen -W 'generate check verify serve' -- "$cur")
            fi ;;
    esac
}

complete -o filenames -F _ovtune ovtune
