#compdef ovtune
# zsh completion for ovtune(1), installed as _ovtune. Each command's options
# are listed as its --help lists them; a test compares the two, as it does
# for bash and fish.

_ovtune() {
    local cmd=generate
    if (( CURRENT > 2 )) && [[ ${words[2]} == (generate|check|verify|serve) ]]; then
        cmd=${words[2]}
        shift words
        (( CURRENT-- ))
    fi
    local dir=':directory:_files -/'
    case $cmd in
        generate)
            local -a first
            # The first word may also name a command; the rest is the prompt.
            (( CURRENT == 2 )) && first=(':command or prompt word:(generate check verify serve)')
            _arguments -s -S \
                '(- *)'{-h,--help}'[print the options and the commands]' \
                '(- *)--version[print the versions]' \
                '(-m --models)'{-m+,--models=}"[model directory]$dir" \
                '(-s --seconds)'{-s+,--seconds=}'[clip length, 5..30 seconds]:seconds:' \
                '--seed=[seed of the first clip]:seed:' \
                '(-c --count)'{-c+,--count=}'[number of clips]:count:' \
                '(-o --output)'{-o+,--output=}"[the clip's file]:file:_files" \
                "--output-dir=[directory for the clips]$dir" \
                '--format=[format]:format:(wav wav16 wav24 flac ogg mp3)' \
                '(-y --overwrite)'{-y,--overwrite}'[replace files that exist]' \
                '(-n --no-clobber)'{-n,--no-clobber}'[skip clips whose file or manifest exists]' \
                '--normalize=[loudness to scale to]:LUFS:' \
                '--true-peak=[ceiling of --normalize]:dBTP:' \
                '--no-analysis[leave out the levels and loudness]' \
                '--no-tags[write no tags into the file]' \
                '(-p --prompt)'{-p+,--prompt=}'[the prompt as one text]:text:' \
                '(-i --input)'{-i+,--input=}'[jobs from a file]:file:_files' \
                '--allow-any-path[let -i name files outside the output directory]' \
                '--shard=[run the jobs of shard K/N]:K/N:' \
                '--jobs=[clips made at once by worker processes, or auto]:count:(auto)' \
                '--json[only the JSON records on stdout]' \
                '(-q --quiet)'{-q,--quiet}'[no progress or notes]' \
                '--manifest[write a manifest beside each clip]' \
                $first '*:prompt word:' ;;
        check)
            _arguments -s \
                '(- *)'{-h,--help}'[print the options of check]' \
                '--json[the report as one JSON object]' \
                "1$dir" ;;
        verify)
            _arguments -s \
                '(- *)'{-h,--help}'[print the options of verify]' \
                '(-m --models)'{-m+,--models=}"[model directory]$dir" \
                '--json[one JSON record a manifest]' \
                '(-q --quiet)'{-q,--quiet}'[no progress]' \
                '*:manifest:_files -g "*.json"' ;;
        serve)
            _arguments -s \
                '(- *)'{-h,--help}'[print the options of serve]' \
                '(-m --models)'{-m+,--models=}"[model directory]$dir" \
                '--host=[address to listen on]:address:' \
                '--port=[TCP port, 0 for any free one]:port:' \
                "--data=[directory for clips and records]$dir" \
                '--queue=[most jobs waiting]:count:' \
                '--token=[require this bearer token]:token:' \
                '--insecure-public[allow a public --host without a token]' \
                '*--allow-host=[accept requests naming this host]:host:' \
                '--cors-origin=[let pages of this origin use the API]:origin:' \
                '--keep=[finished jobs kept, 0 all]:count:' \
                '--max-disk=[most space the finished clips take]:size:' \
                '--workers=[generation processes, or auto]:count:(auto)' ;;
    esac
}

# Autoloaded from the function path, the file is the completion function;
# sourced, it registers one.
if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
    _ovtune "$@"
elif (( $+functions[compdef] )); then
    compdef _ovtune ovtune
fi
