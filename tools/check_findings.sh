#!/bin/sh
# The findings of an R CMD check log (its NOTEs, WARNINGs and ERRORs) that
# the package causes: those that only say that this machine lacks a tool
# or a network (checkbashisms or qpdf not installed, no time server) are
# left out, each only while the tool is in fact missing.  Prints every
# other finding and fails if there is one.
#   check_findings.sh 00check.log
set -u
log=${1:?usage: check_findings.sh 00check.log}
[ -f "$log" ] || { echo "missing $log"; exit 1; }

missing=""
command -v checkbashisms >/dev/null 2>&1 || missing="$missing checkbashisms"
command -v "${R_QPDF:-qpdf}" >/dev/null 2>&1 || missing="$missing qpdf"

# One finding a record, its lines joined by a tab: a check whose result is
# a NOTE, WARNING or ERROR, or a result line of its own (" WARNING") that a
# check printed after its OK, with the lines that follow it.
findings=$(awk '
    function flush() { if (finding != "") print finding; finding = "" }
    /^\* / {
        flush()
        if ($0 ~ /\.\.\. *(NOTE|WARNING|ERROR)$/) finding = $0
        next
    }
    /^ ?(NOTE|WARNING|ERROR)$/ { flush(); finding = $0; next }
    /^Status:/ { flush(); exit }
    finding != "" { finding = finding "\t" $0 }
    END { flush() }' "$log")

excused() {
    case $1 in
    *"needs the "*checkbashisms*" script"*) case $missing in *checkbashisms*) return 0 ;; esac ;;
    *qpdf*" is needed for checks on size reduction of PDFs"*) case $missing in *qpdf*) return 0 ;; esac ;;
    *"checking for future file timestamps ... NOTE"*"unable to verify current time")
        return 0 ;;
    esac
    return 1
}

status=0
tab=$(printf '\t')
old_ifs=$IFS
IFS='
'
for finding in $findings; do
    if excused "$finding"; then
        echo "left out (this machine's limit): $(printf '%s' "$finding" | cut -f1-2 | tr '\t' ' ')"
    else
        printf '%s\n' "$finding" | tr "$tab" '\n'
        status=1
    fi
done
IFS=$old_ifs
[ $status -eq 0 ] && echo "R CMD check: no NOTE, WARNING or ERROR of the package's own"
exit $status
