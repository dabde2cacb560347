// Handles are file descriptors on Linux; null must stay "no handle" there
// too, or closing an empty handle would close standard input.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "guard/process_utils.h"

namespace vt {
namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

void* AsHandle(int fd) { return reinterpret_cast<void*>(static_cast<intptr_t>(fd)); }

TEST(CloseHandleSafeTest, NullAndInvalidCloseNothingARealDescriptorIsClosed) {
  // Standard input may be closed where the tests run; descriptor 0 is then the next one opened.
  int opened = -1;
  if (!IsOpen(0)) opened = open("/dev/null", O_RDONLY);
  ASSERT_TRUE(IsOpen(0));

  CloseHandleSafe(nullptr);
  EXPECT_TRUE(IsOpen(0));
  CloseHandleSafe(AsHandle(-1));
  EXPECT_TRUE(IsOpen(0));

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  CloseHandleSafe(AsHandle(fds[0]));
  EXPECT_FALSE(IsOpen(fds[0]));
  EXPECT_TRUE(IsOpen(fds[1]));
  close(fds[1]);
  if (opened == 0) close(0);
}

}  // namespace
}  // namespace vt
