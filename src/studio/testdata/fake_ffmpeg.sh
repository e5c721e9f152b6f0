#!/bin/sh
# Stands in for ffmpeg in the studio's tests: notes its arguments and pid in
# the folder FAKE_DIR (the folder this script was copied to), then behaves as
# the file "mode" there says.
dir=$(dirname "$0")
n=$(ls "$dir" | grep -c '^pid-')
printf '%s\n' "$@" > "$dir/args-$n"
echo $$ > "$dir/pid-$n"
mode=$(cat "$dir/mode")
case "$mode" in
screen_fails)
    for a in "$@"; do
        if [ "$a" = "-video_size" ]; then mode=fail; fi
    done
    [ "$mode" = fail ] || mode=live
    ;;
esac
case "$mode" in
fail)
    echo "[x11grab @ 0x5599] Cannot open display :99, error 1." >&2
    echo ":99: Input/output error" >&2
    exit 1
    ;;
live)
    cat > "$dir/stdin-$n" &
    while :; do
        printf 'frame=10\nfps=29.97\nbitrate=2500.5kbits/s\ndrop_frames=2\nprogress=continue\n' >&2
        sleep 0.2
    done
    ;;
live_then_dies)
    printf 'fps=30\nbitrate=2400kbits/s\nprogress=continue\n' >&2
    sleep 0.3
    echo "[flv @ 0x77] Failed to update header with correct duration." >&2
    echo "rtmp://127.0.0.1:19350/live/TESTKEY: Broken pipe" >&2
    exit 1
    ;;
esac
