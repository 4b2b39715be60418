/* The array functions of vector_math.h: glibc's vector routines called
 * directly, four or eight lanes at a time, from functions compiled for the
 * instruction set they need, chosen at run time; the scalar libm functions
 * on other processors and other systems.
 *
 * QUIBRA_LIBMVEC is defined by the build (CMake and R's configure, after
 * linking a probe against the vector routines); without it only the scalar
 * variant is compiled. */
#include "vector_math.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "logistic_functions.h"

#if defined(QUIBRA_LIBMVEC) && defined(__x86_64__) && defined(__GLIBC__) && defined(__GNUC__)
#define QB_VECTOR_ROUTINES 1
#include <immintrin.h>

/* The vector variants of glibc's libmvec, under the names of the x86-64
 * vector function ABI: 'd' is AVX2 (four doubles in a ymm register), 'e'
 * AVX-512 (eight in a zmm register). */
#define QB_AVX2 __attribute__((target("avx2")))
#define QB_AVX512 __attribute__((target("avx512f")))
extern "C" {
QB_AVX2 __m256d _ZGVdN4v_exp(__m256d);
QB_AVX2 __m256d _ZGVdN4v_log(__m256d);
QB_AVX2 __m256d _ZGVdN4v_log1p(__m256d);
QB_AVX512 __m512d _ZGVeN8v_exp(__m512d);
QB_AVX512 __m512d _ZGVeN8v_log(__m512d);
QB_AVX512 __m512d _ZGVeN8v_log1p(__m512d);
}
#else
#define QB_VECTOR_ROUTINES 0
#endif

namespace qb {

namespace {

enum class Function { Exp, Log, Log1p, Log1pExp };

/* The scalar variant: libm's functions, element by element. */
void scalar_map(Function f, const double *x, double *out, int n) {
    switch (f) {
    case Function::Exp:
        for (int i = 0; i < n; ++i) out[i] = exp(x[i]);
        break;
    case Function::Log:
        for (int i = 0; i < n; ++i) out[i] = log(x[i]);
        break;
    case Function::Log1p:
        for (int i = 0; i < n; ++i) out[i] = log1p(x[i]);
        break;
    case Function::Log1pExp:
        for (int i = 0; i < n; ++i) out[i] = log1p_exp(x[i]);
        break;
    }
}

/* exp(-|x|), and log1p of it where l is not NULL. */
void scalar_tail(const double *x, double *e, double *l, int n) {
    for (int i = 0; i < n; ++i) e[i] = exp(-fabs(x[i]));
    if (l != nullptr)
        for (int i = 0; i < n; ++i) l[i] = log1p(e[i]);
}

/* The logistic probabilities from exp(-|x|), element by element. */
void scalar_logistic(const double *x, double *e, double *p, double *q, int n) {
    for (int i = 0; i < n; ++i) {
        const double ei = exp(-fabs(x[i])), larger = 1.0 / (1.0 + ei), smaller = ei * larger;
        const bool positive = x[i] >= 0.0;
        if (e != nullptr) e[i] = ei;
        p[i] = positive ? larger : smaller;
        if (q != nullptr) q[i] = positive ? smaller : larger;
    }
}

#if QB_VECTOR_ROUTINES

/* The lanes that a partial vector at the end of an array is padded with:
 * values at which every function is finite and quick. */
const double kPad = 1.0;

QB_AVX2 __m256d avx2_one(Function f, __m256d v) {
    switch (f) {
    case Function::Exp: return _ZGVdN4v_exp(v);
    case Function::Log: return _ZGVdN4v_log(v);
    case Function::Log1p: return _ZGVdN4v_log1p(v);
    case Function::Log1pExp: {
        /* max(x, 0) + log1p(e^-|x|).  Where x is NaN the maximum is 0
         * (maxpd returns its second operand when either is NaN) and the
         * sum is NaN through the logarithm. */
        const __m256d sign = _mm256_set1_pd(-0.0);
        const __m256d minus_abs = _mm256_or_pd(v, sign);
        const __m256d positive = _mm256_max_pd(v, _mm256_setzero_pd());
        return _mm256_add_pd(positive, _ZGVdN4v_log1p(_ZGVdN4v_exp(minus_abs)));
    }
    }
    return v;
}

/* The last partial vector is loaded and stored through a mask of its
 * lanes; the others hold kPad meanwhile. */
QB_AVX2 void avx2_map(Function f, const double *x, double *out, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(out + i, avx2_one(f, _mm256_loadu_pd(x + i)));
    if (i == n) return;
    const __m256i lane = _mm256_set_epi64x(3, 2, 1, 0);
    const __m256i mask = _mm256_cmpgt_epi64(_mm256_set1_epi64x(n - i), lane);
    const __m256d v = _mm256_blendv_pd(_mm256_set1_pd(kPad), _mm256_maskload_pd(x + i, mask),
                                       _mm256_castsi256_pd(mask));
    _mm256_maskstore_pd(out + i, mask, avx2_one(f, v));
}

/* -|v|: the sign bit set. */
QB_AVX2 __m256d avx2_minus_abs(__m256d v) { return _mm256_or_pd(v, _mm256_set1_pd(-0.0)); }

QB_AVX2 void avx2_tail(const double *x, double *e, double *l, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d ev = _ZGVdN4v_exp(avx2_minus_abs(_mm256_loadu_pd(x + i)));
        _mm256_storeu_pd(e + i, ev);
        if (l != nullptr) _mm256_storeu_pd(l + i, _ZGVdN4v_log1p(ev));
    }
    if (i == n) return;
    const __m256i lane = _mm256_set_epi64x(3, 2, 1, 0);
    const __m256i mask = _mm256_cmpgt_epi64(_mm256_set1_epi64x(n - i), lane);
    const __m256d v = _mm256_blendv_pd(_mm256_set1_pd(kPad), _mm256_maskload_pd(x + i, mask),
                                       _mm256_castsi256_pd(mask));
    const __m256d ev = _ZGVdN4v_exp(avx2_minus_abs(v));
    _mm256_maskstore_pd(e + i, mask, ev);
    if (l != nullptr) _mm256_maskstore_pd(l + i, mask, _ZGVdN4v_log1p(ev));
}

/* The larger and smaller of p and 1 - p from the lanes' exponentials. */
QB_AVX2 void avx2_logistic_lanes(__m256d v, __m256d *ev, __m256d *p, __m256d *q) {
    const __m256d one = _mm256_set1_pd(1.0);
    *ev = _ZGVdN4v_exp(avx2_minus_abs(v));
    const __m256d larger = _mm256_div_pd(one, _mm256_add_pd(one, *ev));
    const __m256d smaller = _mm256_mul_pd(*ev, larger);
    const __m256d positive = _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_GE_OQ);
    *p = _mm256_blendv_pd(smaller, larger, positive);
    *q = _mm256_blendv_pd(larger, smaller, positive);
}

QB_AVX2 void avx2_logistic(const double *x, double *e, double *p, double *q, int n) {
    int i = 0;
    __m256d ev, pv, qv;
    for (; i + 4 <= n; i += 4) {
        avx2_logistic_lanes(_mm256_loadu_pd(x + i), &ev, &pv, &qv);
        if (e != nullptr) _mm256_storeu_pd(e + i, ev);
        _mm256_storeu_pd(p + i, pv);
        if (q != nullptr) _mm256_storeu_pd(q + i, qv);
    }
    if (i == n) return;
    const __m256i lane = _mm256_set_epi64x(3, 2, 1, 0);
    const __m256i mask = _mm256_cmpgt_epi64(_mm256_set1_epi64x(n - i), lane);
    const __m256d v = _mm256_blendv_pd(_mm256_set1_pd(kPad), _mm256_maskload_pd(x + i, mask),
                                       _mm256_castsi256_pd(mask));
    avx2_logistic_lanes(v, &ev, &pv, &qv);
    if (e != nullptr) _mm256_maskstore_pd(e + i, mask, ev);
    _mm256_maskstore_pd(p + i, mask, pv);
    if (q != nullptr) _mm256_maskstore_pd(q + i, mask, qv);
}

QB_AVX512 __m512d avx512_one(Function f, __m512d v) {
    switch (f) {
    case Function::Exp: return _ZGVeN8v_exp(v);
    case Function::Log: return _ZGVeN8v_log(v);
    case Function::Log1p: return _ZGVeN8v_log1p(v);
    case Function::Log1pExp: {
        const __m512d minus_abs = _mm512_castsi512_pd(
            _mm512_or_epi64(_mm512_castpd_si512(v), _mm512_set1_epi64((long long)0x8000000000000000ULL)));
        const __m512d zero = _mm512_setzero_pd();
        const __m512d positive =
            _mm512_mask_blend_pd(_mm512_cmp_pd_mask(v, zero, _CMP_GT_OQ), zero, v);
        return _mm512_add_pd(positive, _ZGVeN8v_log1p(_ZGVeN8v_exp(minus_abs)));
    }
    }
    return v;
}

QB_AVX512 void avx512_map(Function f, const double *x, double *out,
                                                   int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8) _mm512_storeu_pd(out + i, avx512_one(f, _mm512_loadu_pd(x + i)));
    if (i == n) return;
    const __mmask8 mask = (__mmask8)((1u << (n - i)) - 1u);
    const __m512d v = _mm512_mask_loadu_pd(_mm512_set1_pd(kPad), mask, x + i);
    _mm512_mask_storeu_pd(out + i, mask, avx512_one(f, v));
}

QB_AVX512 __m512d avx512_minus_abs(__m512d v) {
    return _mm512_castsi512_pd(
        _mm512_or_epi64(_mm512_castpd_si512(v), _mm512_set1_epi64((long long)0x8000000000000000ULL)));
}

QB_AVX512 void avx512_tail(const double *x, double *e, double *l, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m512d ev = _ZGVeN8v_exp(avx512_minus_abs(_mm512_loadu_pd(x + i)));
        _mm512_storeu_pd(e + i, ev);
        if (l != nullptr) _mm512_storeu_pd(l + i, _ZGVeN8v_log1p(ev));
    }
    if (i == n) return;
    const __mmask8 mask = (__mmask8)((1u << (n - i)) - 1u);
    const __m512d ev =
        _ZGVeN8v_exp(avx512_minus_abs(_mm512_mask_loadu_pd(_mm512_set1_pd(kPad), mask, x + i)));
    _mm512_mask_storeu_pd(e + i, mask, ev);
    if (l != nullptr) _mm512_mask_storeu_pd(l + i, mask, _ZGVeN8v_log1p(ev));
}

QB_AVX512 void avx512_logistic_lanes(__m512d v, __m512d *ev, __m512d *p, __m512d *q) {
    const __m512d one = _mm512_set1_pd(1.0);
    *ev = _ZGVeN8v_exp(avx512_minus_abs(v));
    const __m512d larger = _mm512_div_pd(one, _mm512_add_pd(one, *ev));
    const __m512d smaller = _mm512_mul_pd(*ev, larger);
    const __mmask8 positive = _mm512_cmp_pd_mask(v, _mm512_setzero_pd(), _CMP_GE_OQ);
    *p = _mm512_mask_blend_pd(positive, smaller, larger);
    *q = _mm512_mask_blend_pd(positive, larger, smaller);
}

QB_AVX512 void avx512_logistic(const double *x, double *e, double *p, double *q, int n) {
    int i = 0;
    __m512d ev, pv, qv;
    for (; i + 8 <= n; i += 8) {
        avx512_logistic_lanes(_mm512_loadu_pd(x + i), &ev, &pv, &qv);
        if (e != nullptr) _mm512_storeu_pd(e + i, ev);
        _mm512_storeu_pd(p + i, pv);
        if (q != nullptr) _mm512_storeu_pd(q + i, qv);
    }
    if (i == n) return;
    const __mmask8 mask = (__mmask8)((1u << (n - i)) - 1u);
    avx512_logistic_lanes(_mm512_mask_loadu_pd(_mm512_set1_pd(kPad), mask, x + i), &ev, &pv, &qv);
    if (e != nullptr) _mm512_mask_storeu_pd(e + i, mask, ev);
    _mm512_mask_storeu_pd(p + i, mask, pv);
    if (q != nullptr) _mm512_mask_storeu_pd(q + i, mask, qv);
}

bool processor_has(VectorVariant v) {
    __builtin_cpu_init();
    switch (v) {
    case VectorVariant::Scalar: return true;
    case VectorVariant::Avx2: return __builtin_cpu_supports("avx2");
    case VectorVariant::Avx512: return __builtin_cpu_supports("avx512f");
    }
    return false;
}

#else

bool processor_has(VectorVariant v) { return v == VectorVariant::Scalar; }

#endif

const int kUnchosen = -1;
std::atomic<int> g_variant{kUnchosen};

/* The widest variant the machine runs. */
VectorVariant initial_variant() {
    if (processor_has(VectorVariant::Avx512)) return VectorVariant::Avx512;
    if (processor_has(VectorVariant::Avx2)) return VectorVariant::Avx2;
    return VectorVariant::Scalar;
}

void map(Function f, const double *x, double *out, int n) {
    if (n <= 0) return;
    switch (vector_variant()) {
#if QB_VECTOR_ROUTINES
    case VectorVariant::Avx512: avx512_map(f, x, out, n); return;
    case VectorVariant::Avx2: avx2_map(f, x, out, n); return;
#endif
    default: scalar_map(f, x, out, n); return;
    }
}

}  // namespace

VectorVariant vector_variant() {
    int v = g_variant.load(std::memory_order_relaxed);
    if (v == kUnchosen) {
        /* Two threads may both choose; they choose the same. */
        v = (int)initial_variant();
        g_variant.store(v, std::memory_order_relaxed);
    }
    return (VectorVariant)v;
}

bool vector_variant_available(VectorVariant v) { return processor_has(v); }

bool set_vector_variant(VectorVariant v) {
    if (!processor_has(v)) return false;
    g_variant.store((int)v, std::memory_order_relaxed);
    return true;
}

const char *vector_variant_name(VectorVariant v) {
    switch (v) {
    case VectorVariant::Scalar: return "scalar";
    case VectorVariant::Avx2: return "avx2";
    case VectorVariant::Avx512: return "avx512";
    }
    return "scalar";
}

void exp_array(const double *x, double *out, int n) { map(Function::Exp, x, out, n); }
void log_array(const double *x, double *out, int n) { map(Function::Log, x, out, n); }
void log1p_array(const double *x, double *out, int n) { map(Function::Log1p, x, out, n); }
void log1p_exp_array(const double *x, double *out, int n) { map(Function::Log1pExp, x, out, n); }

void tail_logistic_array(const double *x, double *e, double *p, double *q, int n) {
    if (n <= 0) return;
    switch (vector_variant()) {
#if QB_VECTOR_ROUTINES
    case VectorVariant::Avx512: avx512_logistic(x, e, p, q, n); return;
    case VectorVariant::Avx2: avx2_logistic(x, e, p, q, n); return;
#endif
    default: scalar_logistic(x, e, p, q, n); return;
    }
}

void tail_exp_log1p_array(const double *x, double *e, double *l, int n) {
    if (n <= 0) return;
    switch (vector_variant()) {
#if QB_VECTOR_ROUTINES
    case VectorVariant::Avx512: avx512_tail(x, e, l, n); return;
    case VectorVariant::Avx2: avx2_tail(x, e, l, n); return;
#endif
    default: scalar_tail(x, e, l, n); return;
    }
}

}  // namespace qb
