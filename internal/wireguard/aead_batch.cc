// ChaCha20-Poly1305 over a batch of transport messages.
//
// Sealing or opening one 1.4 KB packet through OpenSSL's EVP interface costs
// about 1 us, of which only about a third is the cipher and the MAC over the
// bytes: the rest is per message (resetting the context, the Poly1305 key
// block, the MAC's set-up and the tag). Where the CPU has AVX-512 with the
// 52-bit integer multiply (IFMA), a batch is done here instead: ChaCha20
// runs sixteen 64-byte blocks at once, one per vector lane, whichever
// messages they belong to (the Poly1305 key blocks included), and Poly1305
// runs sixteen messages at once, one per lane of two vectors, each in radix
// 2^44. Elsewhere, and for jobs this path does not take, every job goes
// through AeadSeal or AeadOpen.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "internal/wireguard/crypto.h"

#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics start their results from an "undefined"
// vector, which its own -Wuninitialized then flags at every use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define KAVRI_HAVE_AVX512_PATH 1
#define KAVRI_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512ifma")))
#else
#define KAVRI_HAVE_AVX512_PATH 0
#endif

namespace kavri::wireguard {
namespace {

std::atomic<bool> force_portable{false};

uint64_t LoadLe64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

void SealPortable(AeadJob& j) { j.ok = AeadSeal(*j.key, j.counter, Bytes(j.data, j.len), {}, j.data); }
void OpenPortable(AeadJob& j) { j.ok = AeadOpen(*j.key, j.counter, Bytes(j.data, j.len + kAeadTagLen), {}, j.data); }

#if KAVRI_HAVE_AVX512_PATH

bool CpuHasAvx512Path() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512ifma");
  return has;
}

// One ChaCha20 block to make: the keystream of (key, nonce, block) XORed
// into `len` bytes at `out` (a Poly1305 key block XORs into zeros).
struct BlockTask {
  const Key* key;
  uint64_t counter;  // the message counter: the nonce's last 8 bytes
  uint32_t block;
  uint32_t len;  // 1 to 64
  uint8_t* out;
};

constexpr size_t kLanes = 16;

KAVRI_AVX512 inline __m512i Rotl(__m512i v, int n) {
  switch (n) {
    case 16:
      return _mm512_rol_epi32(v, 16);
    case 12:
      return _mm512_rol_epi32(v, 12);
    case 8:
      return _mm512_rol_epi32(v, 8);
    default:
      return _mm512_rol_epi32(v, 7);
  }
}

// Four quarter rounds side by side, step by step: the four chains are
// independent, and interleaving them keeps every vector unit busy.
#define KAVRI_STEP(a, b, d, r)         \
  x[a] = _mm512_add_epi32(x[a], x[b]); \
  x[d] = Rotl(_mm512_xor_si512(x[d], x[a]), r);
#define KAVRI_STEP4(a0, b0, d0, a1, b1, d1, a2, b2, d2, a3, b3, d3, r) \
  KAVRI_STEP(a0, b0, d0, r)                                            \
  KAVRI_STEP(a1, b1, d1, r)                                            \
  KAVRI_STEP(a2, b2, d2, r)                                            \
  KAVRI_STEP(a3, b3, d3, r)
#define KAVRI_QR4(a0, b0, c0, d0, a1, b1, c1, d1, a2, b2, c2, d2, a3, b3, c3, d3) \
  KAVRI_STEP4(a0, b0, d0, a1, b1, d1, a2, b2, d2, a3, b3, d3, 16)                 \
  KAVRI_STEP4(c0, d0, b0, c1, d1, b1, c2, d2, b2, c3, d3, b3, 12)                 \
  KAVRI_STEP4(a0, b0, d0, a1, b1, d1, a2, b2, d2, a3, b3, d3, 8)                  \
  KAVRI_STEP4(c0, d0, b0, c1, d1, b1, c2, d2, b2, c3, d3, b3, 7)

// Runs up to 16 block tasks, one per lane.
KAVRI_AVX512 void ChaCha16(const BlockTask* tasks, size_t n) {
  // The words that differ between lanes go through small arrays; the key,
  // when every lane has the same one (the usual case: one peer's packets),
  // is broadcast word by word rather than written out for each lane, which
  // would also stall the vector loads behind 256 scalar stores.
  alignas(64) uint32_t block[kLanes], ctr_lo[kLanes], ctr_hi[kLanes];
  const Key* key = tasks[0].key;
  bool one_key = true;
  for (size_t l = 0; l < kLanes; l++) {
    const BlockTask& t = tasks[l < n ? l : 0];
    block[l] = t.block;
    ctr_lo[l] = static_cast<uint32_t>(t.counter);
    ctr_hi[l] = static_cast<uint32_t>(t.counter >> 32);
    one_key &= t.key == key || *t.key == *key;
  }
  __m512i in[16];
  in[0] = _mm512_set1_epi32(0x61707865);
  in[1] = _mm512_set1_epi32(0x3320646e);
  in[2] = _mm512_set1_epi32(0x79622d32);
  in[3] = _mm512_set1_epi32(0x6b206574);
  if (one_key) {
    for (size_t w = 0; w < 8; w++) {
      uint32_t k;
      memcpy(&k, key->data() + 4 * w, 4);
      in[4 + w] = _mm512_set1_epi32(static_cast<int>(k));
    }
  } else {
    alignas(64) uint32_t words[8][kLanes];
    for (size_t l = 0; l < kLanes; l++) {
      const Key* k = tasks[l < n ? l : 0].key;
      for (size_t w = 0; w < 8; w++) memcpy(&words[w][l], k->data() + 4 * w, 4);
    }
    for (size_t w = 0; w < 8; w++) in[4 + w] = _mm512_load_si512(words[w]);
  }
  in[12] = _mm512_load_si512(block);
  in[13] = _mm512_setzero_si512();
  in[14] = _mm512_load_si512(ctr_lo);
  in[15] = _mm512_load_si512(ctr_hi);
  // The input state is added back after the rounds. It is kept in memory
  // meanwhile: the rounds need every register, and the compiler would
  // otherwise hold both states in them and spill in the middle of the loop.
  alignas(64) __m512i saved[16];
  __m512i x[16];
  for (size_t w = 0; w < 16; w++) {
    x[w] = in[w];
    _mm512_store_si512(&saved[w], in[w]);
  }
  asm volatile("" : : "r"(saved) : "memory");
  for (int round = 0; round < 10; round++) {
    KAVRI_QR4(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15)  // columns
    KAVRI_QR4(0, 5, 10, 15, 1, 6, 11, 12, 2, 7, 8, 13, 3, 4, 9, 14)  // diagonals
  }
  for (size_t w = 0; w < 16; w++) x[w] = _mm512_add_epi32(x[w], _mm512_load_si512(&saved[w]));

  // Transpose: x[w] holds word w of every lane; each lane's block is its
  // sixteen words in order.
  __m512i t[16], u[16];
  for (size_t i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(x[i], x[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(x[i], x[i + 1]);
  }
  for (size_t i = 0; i < 16; i += 4) {
    // u[i + k] holds words i..i+3 of lanes k, k+4, k+8 and k+12.
    u[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  __m512i out[kLanes];
  for (size_t k = 0; k < 4; k++) {
    __m512i x0 = _mm512_shuffle_i32x4(u[k], u[4 + k], 0x88);
    __m512i x1 = _mm512_shuffle_i32x4(u[k], u[4 + k], 0xdd);
    __m512i y0 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0x88);
    __m512i y1 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0xdd);
    out[k] = _mm512_shuffle_i32x4(x0, y0, 0x88);
    out[k + 4] = _mm512_shuffle_i32x4(x1, y1, 0x88);
    out[k + 8] = _mm512_shuffle_i32x4(x0, y0, 0xdd);
    out[k + 12] = _mm512_shuffle_i32x4(x1, y1, 0xdd);
  }
  for (size_t l = 0; l < n; l++) {
    const BlockTask& bt = tasks[l];
    __mmask64 m = bt.len >= 64 ? ~__mmask64{0} : (__mmask64{1} << bt.len) - 1;
    __m512i d = _mm512_maskz_loadu_epi8(m, bt.out);
    _mm512_mask_storeu_epi8(bt.out, m, _mm512_xor_si512(d, out[l]));
  }
}
#undef KAVRI_QR4
#undef KAVRI_STEP4
#undef KAVRI_STEP

// Collects block tasks and runs them sixteen at a time.
class BlockQueue {
 public:
  void Add(const BlockTask& t) {
    tasks_[n_++] = t;
    if (n_ == kLanes) Flush();
  }
  void Flush() {
    if (n_ > 0) ChaCha16(tasks_, n_);
    n_ = 0;
  }

 private:
  BlockTask tasks_[kLanes];
  size_t n_ = 0;
};

// XORs the keystream from block 1 on into the job's bytes.
void QueueCipher(BlockQueue& q, const AeadJob& j) {
  uint32_t block = 1;
  for (size_t at = 0; at < j.len; at += 64, block++) {
    q.Add({j.key, j.counter, block, static_cast<uint32_t>(std::min<size_t>(64, j.len - at)), j.data + at});
  }
}

// One message's Poly1305 for the vector MAC.
struct MacTask {
  const uint8_t* msg;  // the ciphertext
  size_t len;
  const uint8_t* key;  // r || s, 32 bytes
  uint8_t* tag;        // 16 bytes out
};

constexpr size_t kMacLanes = 8;
constexpr uint64_t kMask44 = (uint64_t{1} << 44) - 1;
constexpr uint64_t kMask42 = (uint64_t{1} << 42) - 1;

// h mod 2^130-5, plus s, mod 2^128, as the tag.
void FinishMac(uint64_t h0, uint64_t h1, uint64_t h2, const uint8_t* s, uint8_t* tag) {
  uint64_t c = h0 >> 44;
  h0 &= kMask44;
  h1 += c;
  c = h1 >> 44;
  h1 &= kMask44;
  h2 += c;
  c = h2 >> 42;
  h2 &= kMask42;
  h0 += c * 5;
  c = h0 >> 44;
  h0 &= kMask44;
  h1 += c;
  c = h1 >> 44;
  h1 &= kMask44;
  h2 += c;
  // h - p = h + 5 - 2^130 when that is not negative.
  uint64_t g0 = h0 + 5;
  c = g0 >> 44;
  g0 &= kMask44;
  uint64_t g1 = h1 + c;
  c = g1 >> 44;
  g1 &= kMask44;
  uint64_t g2 = h2 + c - (uint64_t{1} << 42);
  uint64_t take_g = (g2 >> 63) - 1;  // all ones when g2 did not go below zero
  h0 = (h0 & ~take_g) | (g0 & take_g);
  h1 = (h1 & ~take_g) | (g1 & take_g);
  h2 = (h2 & ~take_g) | (g2 & kMask42 & take_g);
  unsigned __int128 h =
      static_cast<unsigned __int128>(h0 | (h1 << 44)) | static_cast<unsigned __int128>((h1 >> 20) | (h2 << 24)) << 64;
  unsigned __int128 sv = static_cast<unsigned __int128>(LoadLe64(s)) | static_cast<unsigned __int128>(LoadLe64(s + 8))
                                                                           << 64;
  h += sv;
  uint64_t lo = static_cast<uint64_t>(h), hi = static_cast<uint64_t>(h >> 64);
  memcpy(tag, &lo, 8);
  memcpy(tag + 8, &hi, 8);
}

// Poly1305's constants for eight lanes: r in radix 2^44 and 20r for the
// limbs that wrap past 2^130 (2^130 = 5 mod p, so 2^132 = 20).
struct PolyLanes {
  __m512i r0, r1, r2, s1, s2;
};

// One 16-byte block (lo, hi) into each active lane's h.
KAVRI_AVX512 inline void PolyStep(const PolyLanes& c, __m512i lo, __m512i hi, __mmask8 active, __m512i& h0, __m512i& h1,
                                  __m512i& h2) {
  const __m512i m44 = _mm512_set1_epi64(static_cast<long long>(kMask44));
  const __m512i m42 = _mm512_set1_epi64(static_cast<long long>(kMask42));
  const __m512i hibit = _mm512_set1_epi64(1LL << 40);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i &r0 = c.r0, &r1 = c.r1, &r2 = c.r2, &s1 = c.s1, &s2 = c.s2;
  __m512i a0 = _mm512_add_epi64(h0, _mm512_and_si512(lo, m44));
  __m512i a1 = _mm512_add_epi64(
      h1, _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 44), _mm512_slli_epi64(hi, 20)), m44));
  __m512i a2 = _mm512_add_epi64(h2, _mm512_or_si512(_mm512_srli_epi64(hi, 24), hibit));
  // d = a * r, each limb as a low and a high 52-bit half; the three
  // products of a limb are made apart and then added, which keeps the
  // chain from one block to the next short.
#define KAVRI_MUL3(half, x0, y0, x1, y1, x2, y2)                                                              \
  _mm512_add_epi64(                                                                                           \
      _mm512_add_epi64(_mm512_madd52##half##_epu64(zero, x0, y0), _mm512_madd52##half##_epu64(zero, x1, y1)), \
      _mm512_madd52##half##_epu64(zero, x2, y2))
  __m512i d0l = KAVRI_MUL3(lo, a0, r0, a1, s2, a2, s1);
  __m512i d0h = KAVRI_MUL3(hi, a0, r0, a1, s2, a2, s1);
  __m512i d1l = KAVRI_MUL3(lo, a0, r1, a1, r0, a2, s2);
  __m512i d1h = KAVRI_MUL3(hi, a0, r1, a1, r0, a2, s2);
  __m512i d2l = KAVRI_MUL3(lo, a0, r2, a1, r1, a2, r0);
  __m512i d2h = KAVRI_MUL3(hi, a0, r2, a1, r1, a2, r0);
#undef KAVRI_MUL3
  // Carry: a high half is worth 2^52 = 2^8 of the next limb (2^10 past
  // 2^130 for the top one, where it wraps around times 5).
  __m512i n0 = _mm512_and_si512(d0l, m44);
  d1l = _mm512_add_epi64(d1l, _mm512_add_epi64(_mm512_srli_epi64(d0l, 44), _mm512_slli_epi64(d0h, 8)));
  __m512i n1 = _mm512_and_si512(d1l, m44);
  d2l = _mm512_add_epi64(d2l, _mm512_add_epi64(_mm512_srli_epi64(d1l, 44), _mm512_slli_epi64(d1h, 8)));
  __m512i n2 = _mm512_and_si512(d2l, m42);
  __m512i wrap = _mm512_add_epi64(_mm512_srli_epi64(d2l, 42), _mm512_slli_epi64(d2h, 10));
  n0 = _mm512_add_epi64(n0, _mm512_add_epi64(wrap, _mm512_slli_epi64(wrap, 2)));
  n1 = _mm512_add_epi64(n1, _mm512_srli_epi64(n0, 44));
  n0 = _mm512_and_si512(n0, m44);
  h0 = _mm512_mask_mov_epi64(h0, active, n0);
  h1 = _mm512_mask_mov_epi64(h1, active, n1);
  h2 = _mm512_mask_mov_epi64(h2, active, n2);
}

// Eight messages' MAC state: one lane each.
struct MacGroup {
  alignas(64) uint64_t r[3][kMacLanes], base[kMacLanes], full[kMacLanes], total[kMacLanes];
  alignas(64) uint64_t tail_addr[kMacLanes], len_addr[kMacLanes];
  alignas(16) uint8_t tails[kMacLanes][16];
  alignas(16) uint8_t lens[kMacLanes][16];
  const uint8_t* at[kMacLanes];  // each lane's next whole block
  size_t n = 0;
  uint64_t most = 0, whole = UINT64_MAX;  // the most blocks of a lane; whole ones every lane has
  PolyLanes c;
  __m512i h0, h1, h2;
};

// The AEAD's MAC input for each message: the ciphertext zero-padded to 16
// bytes, then the two lengths (no associated data), every block with the
// 2^128 bit.
KAVRI_AVX512 void MacSetup(MacGroup& g, const MacTask* tasks, size_t n) {
  g.n = n;
  for (size_t l = 0; l < kMacLanes; l++) {
    if (l >= n) {
      for (auto& limb : g.r) limb[l] = 0;
      g.base[l] = g.full[l] = g.total[l] = 0;
      g.tail_addr[l] = g.len_addr[l] = 0;
      g.at[l] = tasks[0].msg;  // read, never used
      continue;
    }
    const MacTask& t = tasks[l];
    uint64_t r_lo = LoadLe64(t.key) & 0x0ffffffc0fffffffULL;
    uint64_t r_hi = LoadLe64(t.key + 8) & 0x0ffffffc0ffffffcULL;
    g.r[0][l] = r_lo & kMask44;
    g.r[1][l] = ((r_lo >> 44) | (r_hi << 20)) & kMask44;
    g.r[2][l] = (r_hi >> 24) & kMask42;
    size_t whole = t.len / 16, rest = t.len % 16;
    g.base[l] = reinterpret_cast<uintptr_t>(t.msg);
    g.at[l] = t.msg;
    g.full[l] = whole;
    g.total[l] = whole + (rest ? 1 : 0) + 1;
    memset(g.tails[l], 0, 16);
    if (rest) memcpy(g.tails[l], t.msg + 16 * whole, rest);
    uint64_t ad_len = 0, ct_len = t.len;
    memcpy(g.lens[l], &ad_len, 8);
    memcpy(g.lens[l] + 8, &ct_len, 8);
    g.tail_addr[l] = reinterpret_cast<uintptr_t>(g.tails[l]);
    g.len_addr[l] = reinterpret_cast<uintptr_t>(g.lens[l]);
    g.most = std::max(g.most, g.total[l]);
    g.whole = std::min<uint64_t>(g.whole, whole);
  }
  g.c.r0 = _mm512_load_si512(g.r[0]);
  g.c.r1 = _mm512_load_si512(g.r[1]);
  g.c.r2 = _mm512_load_si512(g.r[2]);
  g.c.s1 = _mm512_add_epi64(_mm512_slli_epi64(g.c.r1, 4), _mm512_slli_epi64(g.c.r1, 2));
  g.c.s2 = _mm512_add_epi64(_mm512_slli_epi64(g.c.r2, 4), _mm512_slli_epi64(g.c.r2, 2));
  g.h0 = g.h1 = g.h2 = _mm512_setzero_si512();
}

// The group's next whole block in every lane, loaded lane by lane and
// regrouped into the blocks' low and high halves.
KAVRI_AVX512 inline void MacWholeBlock(MacGroup& g, __m512i& h0, __m512i& h1, __m512i& h2) {
  const __m512i idx_lo = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
  const __m512i idx_hi = _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1);
  __m512i a = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g.at[0])));
  a = _mm512_inserti32x4(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(g.at[1])), 1);
  a = _mm512_inserti32x4(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(g.at[2])), 2);
  a = _mm512_inserti32x4(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(g.at[3])), 3);
  __m512i b = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g.at[4])));
  b = _mm512_inserti32x4(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(g.at[5])), 1);
  b = _mm512_inserti32x4(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(g.at[6])), 2);
  b = _mm512_inserti32x4(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(g.at[7])), 3);
  for (auto& p : g.at) p += 16;
  const __mmask8 lanes = static_cast<__mmask8>((1u << g.n) - 1);
  PolyStep(g.c, _mm512_permutex2var_epi64(a, idx_lo, b), _mm512_permutex2var_epi64(a, idx_hi, b), lanes, h0, h1, h2);
}

// The group's blocks from block `from` on: each lane's next block from its
// message, its padded tail or its lengths. Then the tags.
KAVRI_AVX512 void MacRest(MacGroup& g, uint64_t from, const MacTask* tasks) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i vbase = _mm512_load_si512(g.base), vfull = _mm512_load_si512(g.full);
  const __m512i vtotal = _mm512_load_si512(g.total);
  const __m512i vtail = _mm512_load_si512(g.tail_addr), vlen = _mm512_load_si512(g.len_addr);
  const __mmask8 has_tail = _mm512_cmpneq_epu64_mask(_mm512_sub_epi64(vtotal, vfull), _mm512_set1_epi64(1));
  __m512i h0 = g.h0, h1 = g.h1, h2 = g.h2;
  for (uint64_t i = from; i < g.most; i++) {
    const __m512i vi = _mm512_set1_epi64(static_cast<long long>(i));
    const __mmask8 active = _mm512_cmplt_epu64_mask(vi, vtotal);
    const __mmask8 is_full = _mm512_cmplt_epu64_mask(vi, vfull);
    const __mmask8 is_tail = _mm512_cmpeq_epu64_mask(vi, vfull) & has_tail;
    __m512i addr = _mm512_mask_mov_epi64(vlen, is_tail, vtail);
    addr = _mm512_mask_mov_epi64(addr, is_full, _mm512_add_epi64(vbase, _mm512_slli_epi64(vi, 4)));
    const __m512i lo = _mm512_mask_i64gather_epi64(zero, active, addr, nullptr, 1);
    const __m512i hi =
        _mm512_mask_i64gather_epi64(zero, active, _mm512_add_epi64(addr, _mm512_set1_epi64(8)), nullptr, 1);
    PolyStep(g.c, lo, hi, active, h0, h1, h2);
  }
  alignas(64) uint64_t out[3][kMacLanes];
  _mm512_store_si512(out[0], h0);
  _mm512_store_si512(out[1], h1);
  _mm512_store_si512(out[2], h2);
  for (size_t l = 0; l < g.n; l++) FinishMac(out[0][l], out[1][l], out[2][l], tasks[l].key + 16, tasks[l].tag);
}

// The MACs of up to sixteen messages: two groups of eight lanes, whose
// blocks go in turn so that one group's multiply chain overlaps the
// other's.
KAVRI_AVX512 void Poly1305x16(const MacTask* tasks, size_t n) {
  MacGroup a, b;
  const size_t na = std::min(n, kMacLanes), nb = n - na;
  MacSetup(a, tasks, na);
  __m512i a0 = a.h0, a1 = a.h1, a2 = a.h2;
  uint64_t whole = a.whole;
  if (nb > 0) {
    MacSetup(b, tasks + na, nb);
    whole = std::min(whole, b.whole);
    __m512i b0 = b.h0, b1 = b.h1, b2 = b.h2;
    for (uint64_t i = 0; i < whole; i++) {
      MacWholeBlock(a, a0, a1, a2);
      MacWholeBlock(b, b0, b1, b2);
    }
    b.h0 = b0, b.h1 = b1, b.h2 = b2;
  } else {
    for (uint64_t i = 0; i < whole; i++) MacWholeBlock(a, a0, a1, a2);
  }
  a.h0 = a0, a.h1 = a1, a.h2 = a2;
  MacRest(a, whole, tasks);
  if (nb > 0) MacRest(b, whole, tasks + na);
}

// The jobs this path takes: any length up to the largest datagram (the
// block counter then cannot wrap).
bool Fits(const AeadJob& j) { return j.len <= 65536; }

// Up to this many jobs share their key blocks and MAC lanes at a time.
constexpr size_t kChunk = 32;
// Fewer jobs than this leave most lanes empty and cost more than one EVP
// call each (bench_aead: one 1420-byte packet takes about twice as long).
constexpr size_t kFewestForVector = 4;

void ChunkPolyKeys(std::span<AeadJob> jobs, uint8_t (*keys)[32]) {
  BlockQueue q;
  for (size_t i = 0; i < jobs.size(); i++) {
    memset(keys[i], 0, 32);
    q.Add({jobs[i].key, jobs[i].counter, 0, 32, keys[i]});
  }
  q.Flush();
}

// MACs of the chunk's jobs into `tags`.
void ChunkMacs(std::span<AeadJob> jobs, uint8_t (*keys)[32], uint8_t (*tags)[16]) {
  MacTask mt[2 * kMacLanes];
  size_t m = 0;
  for (size_t i = 0; i < jobs.size(); i++) {
    mt[m++] = {jobs[i].data, jobs[i].len, keys[i], tags[i]};
    if (m == std::size(mt)) {
      Poly1305x16(mt, m);
      m = 0;
    }
  }
  if (m > 0) Poly1305x16(mt, m);
}

void SealChunk(std::span<AeadJob> jobs) {
  uint8_t keys[kChunk][32];
  ChunkPolyKeys(jobs, keys);
  BlockQueue q;
  for (const AeadJob& j : jobs) QueueCipher(q, j);
  q.Flush();
  // The tags go straight after each message.
  uint8_t tags[kChunk][16];
  ChunkMacs(jobs, keys, tags);
  for (size_t i = 0; i < jobs.size(); i++) {
    memcpy(jobs[i].data + jobs[i].len, tags[i], kAeadTagLen);
    jobs[i].ok = true;
  }
  SecureZero(std::span(&keys[0][0], sizeof keys));
}

void OpenChunk(std::span<AeadJob> jobs) {
  uint8_t keys[kChunk][32];
  ChunkPolyKeys(jobs, keys);
  uint8_t tags[kChunk][16];
  ChunkMacs(jobs, keys, tags);
  BlockQueue q;
  for (size_t i = 0; i < jobs.size(); i++) {
    AeadJob& j = jobs[i];
    j.ok = ConstantTimeEqual(Bytes(tags[i], kAeadTagLen), Bytes(j.data + j.len, kAeadTagLen));
    if (j.ok) QueueCipher(q, j);
  }
  q.Flush();
  SecureZero(std::span(&keys[0][0], sizeof keys));
}

// Runs `chunk` over runs of jobs this path takes, and `one` over the rest.
template <typename Chunk, typename One>
void ForChunks(std::span<AeadJob> jobs, Chunk chunk, One one) {
  size_t i = 0;
  while (i < jobs.size()) {
    if (!Fits(jobs[i])) {
      one(jobs[i++]);
      continue;
    }
    size_t end = i;
    while (end < jobs.size() && end - i < kChunk && Fits(jobs[end])) end++;
    if (end - i < kFewestForVector) {
      for (; i < end; i++) one(jobs[i]);
      continue;
    }
    chunk(jobs.subspan(i, end - i));
    i = end;
  }
}

#else
bool CpuHasAvx512Path() { return false; }
#endif

bool UseVectorPath() { return CpuHasAvx512Path() && !force_portable.load(std::memory_order_relaxed); }

}  // namespace

void AeadSealBatch(std::span<AeadJob> jobs) {
#if KAVRI_HAVE_AVX512_PATH
  if (UseVectorPath()) {
    ForChunks(jobs, SealChunk, SealPortable);
    return;
  }
#endif
  for (AeadJob& j : jobs) SealPortable(j);
}

void AeadOpenBatch(std::span<AeadJob> jobs) {
#if KAVRI_HAVE_AVX512_PATH
  if (UseVectorPath()) {
    ForChunks(jobs, OpenChunk, OpenPortable);
    return;
  }
#endif
  for (AeadJob& j : jobs) OpenPortable(j);
}

bool AeadBatchVectorized() { return UseVectorPath(); }

void AeadBatchForcePortable(bool portable) { force_portable.store(portable); }

}  // namespace kavri::wireguard
