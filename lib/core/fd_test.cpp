/*
 * Follows one real descriptor through a move and two scope ends, asking the system whether it is
 * still open.
 */
#include "lib/core/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <utility>

namespace {

// F_GETFD changes nothing and fails for a number that is not an open descriptor.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fd, ClosesOnceWhereverOwnershipEnds) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        lib::fd::Fd outer;
        {
            lib::fd::Fd inner(raw);
            outer = std::move(inner);
            EXPECT_FALSE(inner.open());
        }
        // The destructor of inner has run by now, but the move left it with -1.
        EXPECT_TRUE(is_open(raw));
        EXPECT_EQ(outer.get(), raw);
    }
    EXPECT_FALSE(is_open(raw));

    lib::fd::Fd none(-1);
    EXPECT_FALSE(none.open());
    none.reset();
}

}  // namespace
