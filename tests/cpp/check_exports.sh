#!/bin/sh
# The shared library exports the toolkit under its plain C names and hides
# every C++ internal and every test-only probe.
#   check_exports.sh LIBRARY
set -u
lib=${1:?usage: check_exports.sh LIBRARY}

table=$(nm -D --defined-only "$lib") || {
    echo "nm could not read $lib"
    exit 1
}
defined=$(printf '%s\n' "$table" | awk 'NF >= 3 { print $3 }')

status=0
for name in create_matrix destroy_matrix matcopy col_1s ident \
    matmult matadd matsub scalar_times_matrix transp px1_times_pxq pxq_divby_px1 matxdiagasvec \
    matexp matantilogit oneminus matabs matmaxabs matmax elsum logit antilogit choose2 \
    extract_rows extract_cols split nchanges stack \
    plug corner tilde star form_diag band matread wc matdump fmatdump fmatdump_SN \
    luinv Cchol sweep covlag toeplitz \
    dgefaXXY_ dgediXXY_ dgecoXXY_ dasumXXY_ daxpyXXY_ ddotXXY_ idamaxXXY_ dscalXXY_ dswapXXY_ d_sign \
    get_GH_z get_GH_w deconvolve_GH quibra quibra_fit qb_default_options quibra_set_cancel_hook \
    quibra_set_threads quibra_set_trace quibra_last_failures \
    mat_set_recovery_point mat_get_recovery_point; do
    if ! printf '%s\n' "$defined" | grep -qx "$name"; then
        echo "not exported: $name"
        status=1
    fi
done

mangled=$(printf '%s\n' "$defined" | grep '^_Z')
if [ -n "$mangled" ]; then
    echo "C++ names exported:"
    printf '%s\n' "$mangled"
    status=1
fi

probes=$(printf '%s\n' "$defined" | grep '^quibra_test_')
if [ -n "$probes" ]; then
    echo "test-only probes exported:"
    printf '%s\n' "$probes"
    status=1
fi

[ $status -eq 0 ] && echo "exports of $lib: ok"
exit $status
