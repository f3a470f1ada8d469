#!/usr/bin/env bash
# The links of the README and the manual lead somewhere: every relative link
# names a file that exists, and a link to a heading (page.md#heading) names
# a heading the page has, by the id its heading gets (its text in lower case,
# without what is neither a letter, a digit, a blank, "-" nor "_", blanks
# made "-"; the HTML pages of the package give their headings the same ids).
#
#   links_test.sh SOURCE_DIR
set -euo pipefail

source_dir=$1
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The ids of a page's headings, one a line.
heading_ids() {
    sed -n 's/^#\{1,6\} \(.*\)$/\1/p' "$1" | tr -d '`' | tr '[:upper:]' '[:lower:]' |
        sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}

links=0
for page in "$source_dir/README.md" "$source_dir"/docs/manual/*.md; do
    dir=$(dirname "$page")
    while IFS= read -r target; do
        case $target in http://* | https://* | mailto:*) continue ;; esac
        links=$((links + 1))
        file=${target%%#*}
        anchor=${target#"$file"}
        anchor=${anchor#\#}
        path=$dir/${file:-$(basename "$page")}
        if [ ! -e "$path" ]; then
            fail "$(basename "$page") links to $target, which does not exist"
        elif [ -n "$anchor" ] && ! heading_ids "$path" | grep -qx -- "$anchor"; then
            fail "$(basename "$page") links to $target: $(basename "$path") has no such heading"
        fi
    done < <(grep -o '](\([^)]*\))' "$page" | sed 's/^](\(.*\))$/\1/')
done
[ "$links" -ge 20 ] || fail "only $links links read"

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "all $links links of the README and the manual lead somewhere"
