#!/usr/bin/env bash
# Applies or checks the tree's .clang-format with the clang-format that set-up pins in .venv, so
# every machine formats alike whatever its Debian release ships.
#   format.sh apply          format every tracked C and C++ source in place
#   format.sh check [BASE]   list the files that differ from their formatted selves and fail if
#                            any does: every tracked source, or only those changed since BASE
set -euo pipefail
cd "$(dirname "$0")/.."
CF=.venv/bin/clang-format
[ -x "$CF" ] || { echo "format: $CF missing (make setup QV_SETUP_EXTRA=format)" >&2; exit 1; }

sources() {
    if [ -n "${1:-}" ]; then
        git diff --name-only --diff-filter=d "$1" -- '*.c' '*.h' '*.cpp' '*.hpp'
    else
        git ls-files '*.c' '*.h' '*.cpp' '*.hpp'
    fi
}

case "${1:-}" in
apply)
    sources | xargs -r "$CF" -i
    ;;
check)
    bad=()
    while read -r f; do
        [ -f "$f" ] || continue
        "$CF" --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
    done < <(sources "${2:-}")
    if [ ${#bad[@]} -gt 0 ]; then
        echo "format: these files are not formatted (make format applies it):" >&2
        printf '  %s\n' "${bad[@]}" >&2
        exit 1
    fi
    echo "format: every file checked is formatted"
    ;;
*)
    echo "usage: format.sh apply | check [BASE]" >&2
    exit 2
    ;;
esac
