// libgcrypt's own big integers, as an independent yardstick for ours.
#ifndef VT_TESTS_CRYPTO_MPI_H_
#define VT_TESTS_CRYPTO_MPI_H_

#include <gcrypt.h>

#include "transport/large_number.h"

namespace vt {
namespace test {

// The library's big integer, owned.
struct Mpi {
  gcry_mpi_t m;
  Mpi() : m(gcry_mpi_new(0)) {}
  ~Mpi() { gcry_mpi_release(m); }
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
};

// Value of 31-bit limbs at face value (sum limb[i] * 2^(31 i)), limbs above
// 2^31 included, computed by the library.
inline void ToMpi(const TNumberArray& limbs, Mpi& out) {
  gcry_mpi_set_ui(out.m, 0);
  for (size_t i = limbs.size(); i-- > 0;) {
    gcry_mpi_mul_2exp(out.m, out.m, 31);
    gcry_mpi_add_ui(out.m, out.m, limbs[i]);
  }
}

}  // namespace test
}  // namespace vt

#endif  // VT_TESTS_CRYPTO_MPI_H_
