# fish completion for ovtune(1). Each command's options are listed as its
# --help lists them; a test compares the two, as it does for bash and zsh.

# The command the line names: its first word when that is one, else generate.
function __ovtune_command
    set -l words (commandline -opc)
    if set -q words[2]; and contains -- $words[2] generate check verify serve
        echo $words[2]
    else
        echo generate
    end
end

function __ovtune_is -a cmd
    test (__ovtune_command) = $cmd
end

complete -c ovtune -f
complete -c ovtune -n 'test (count (commandline -opc)) -eq 1' -a 'generate check verify serve'

# generate (also without the word)
set -l g '__ovtune_is generate'
complete -c ovtune -n $g -s h -l help -d 'Print the options and the commands'
complete -c ovtune -n $g -l version -d 'Print the versions'
complete -c ovtune -n $g -s m -l models -x -a '(__fish_complete_directories)' -d 'Model directory'
complete -c ovtune -n $g -s s -l seconds -x -d 'Clip length, 5..30 seconds'
complete -c ovtune -n $g -l seed -x -d 'Seed of the first clip'
complete -c ovtune -n $g -s c -l count -x -d 'Number of clips'
complete -c ovtune -n $g -s o -l output -r -F -d "The clip's file ({seed}, {n}, {prompt}; - for stdout)"
complete -c ovtune -n $g -l output-dir -x -a '(__fish_complete_directories)' -d 'Directory for the clips'
complete -c ovtune -n $g -l format -x -a 'wav wav16 wav24 flac ogg mp3' -d 'Format'
complete -c ovtune -n $g -s y -l overwrite -d 'Replace files that exist'
complete -c ovtune -n $g -s n -l no-clobber -d 'Skip clips whose file or manifest exists'
complete -c ovtune -n $g -l normalize -x -d 'Loudness to scale to, LUFS'
complete -c ovtune -n $g -l true-peak -x -d 'Ceiling of --normalize, dBTP'
complete -c ovtune -n $g -l no-analysis -d 'Leave out the levels and loudness'
complete -c ovtune -n $g -l no-tags -d 'Write no tags into the file'
complete -c ovtune -n $g -s p -l prompt -x -d 'The prompt as one text'
complete -c ovtune -n $g -s i -l input -r -F -d 'Jobs from a file (- for stdin)'
complete -c ovtune -n $g -l allow-any-path -d 'Let -i name files outside the output directory'
complete -c ovtune -n $g -l shard -x -d 'Run the jobs of shard K/N'
complete -c ovtune -n $g -l jobs -x -a 'auto' -d 'Clips made at once, each by a worker on a share of the CPUs'
complete -c ovtune -n $g -l json -d 'Only the JSON records on stdout'
complete -c ovtune -n $g -s q -l quiet -d 'No progress or notes'
complete -c ovtune -n $g -l manifest -d 'Write a manifest beside each clip'

# check DIR
set -l c '__ovtune_is check'
complete -c ovtune -n $c -s h -l help -d 'Print the options of check'
complete -c ovtune -n $c -l json -d 'The report as one JSON object'
complete -c ovtune -n "$c; and not string match -q -- '-*' (commandline -ct)" -x -a '(__fish_complete_directories)'

# verify MANIFEST...
set -l v '__ovtune_is verify'
complete -c ovtune -n $v -s h -l help -d 'Print the options of verify'
complete -c ovtune -n $v -s m -l models -x -a '(__fish_complete_directories)' -d 'Model directory'
complete -c ovtune -n $v -l json -d 'One JSON record a manifest'
complete -c ovtune -n $v -s q -l quiet -d 'No progress'
complete -c ovtune -n "$v; and not string match -q -- '-*' (commandline -ct)" -k -a '(__fish_complete_suffix .json)'

# serve
set -l sv '__ovtune_is serve'
complete -c ovtune -n $sv -s h -l help -d 'Print the options of serve'
complete -c ovtune -n $sv -s m -l models -x -a '(__fish_complete_directories)' -d 'Model directory'
complete -c ovtune -n $sv -l host -x -d 'Address to listen on'
complete -c ovtune -n $sv -l port -x -d 'TCP port (0: any free one)'
complete -c ovtune -n $sv -l data -x -a '(__fish_complete_directories)' -d 'Directory for clips and records'
complete -c ovtune -n $sv -l queue -x -d 'Most jobs waiting'
complete -c ovtune -n $sv -l token -x -d 'Require this bearer token'
complete -c ovtune -n $sv -l insecure-public -d 'Allow a public --host without a token'
complete -c ovtune -n $sv -l allow-host -x -d 'Accept requests naming this host'
complete -c ovtune -n $sv -l cors-origin -x -d 'Let pages of this origin use the API'
complete -c ovtune -n $sv -l keep -x -d 'Finished jobs kept (0: all)'
complete -c ovtune -n $sv -l max-disk -x -d 'Most space the finished clips take (K, M, G)'
complete -c ovtune -n $sv -l workers -x -a 'auto' -d 'Generation processes, each on a share of the CPUs'
