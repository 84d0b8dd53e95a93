/*
 * Checks address arithmetic, half-open ranges and page iteration, with many of the cases at the
 * top of the address space, where results wrap. Tables of cases cover rounding and range overlap,
 * each row passing through several functions that must agree. Calls that can fail are tested in
 * two forms: the checked ones return nothing, and the panicking ones end in a death test that
 * matches the message. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "memaddr/addr.h"
#include "memaddr/iter.h"
#include "memaddr/range.h"

namespace memaddr {
namespace {

// The highest address, all bits set; adding 1 wraps to 0. The death test below expects its 64-bit
// decimal value.
constexpr size_t kMax = ~size_t(0);

TEST(AlignTest, WordHelpers) {
  // In the fifth row kMax - 10 ends in 0xFF5, which is the remainder, and its floor is kMax -
  // 0xFFF. The next multiple of 0x1000 would be 2^64, so the ceiling wraps to 0.
  struct Case {
    size_t addr, align, floor, ceil, rem;
  } cases[] = {
      {0x1234, 0x1000, 0x1000, 0x2000, 0x234},
      {0x2000, 0x1000, 0x2000, 0x2000, 0},
      {0x1FFF, 0x1000, 0x1000, 0x2000, 0xFFF},
      {0x1001, 0x1000, 0x1000, 0x2000, 1},
      {kMax - 10, 0x1000, kMax - 0xFFF, 0, 0xFF5},  // ceil wraps to 0
      {0x7, 1, 0x7, 0x7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(floor_align(c.addr, c.align), c.floor);
    EXPECT_EQ(ceil_align(c.addr, c.align), c.ceil);
    EXPECT_EQ(align_rem(c.addr, c.align), c.rem);
    EXPECT_EQ(aligned_to(c.addr, c.align), c.rem == 0);
    // The 4k helpers take no alignment, so only the rows for 0x1000 apply to them.
    if (c.align == 0x1000) {
      EXPECT_EQ(floor_4k(c.addr), c.floor);
      EXPECT_EQ(ceil_4k(c.addr), c.ceil);
      EXPECT_EQ(rem_4k(c.addr), c.rem);
      EXPECT_EQ(aligned_4k(c.addr), c.rem == 0);
    }
  }
}

TEST(AddrTest, ConversionsAndAlignment) {
  EXPECT_EQ(VirtAddr(0x1234).as_usize(), 0x1234u);
  EXPECT_EQ(PhysAddr::from_usize(0x5678).raw(), 0x5678u);
  EXPECT_EQ(size_t(PhysAddr::from_raw(0x5678)), 0x5678u);
  VirtAddr a(0x1234);
  EXPECT_EQ(a.align_down(0x1000), VirtAddr(0x1000));
  EXPECT_EQ(a.align_up(0x1000), VirtAddr(0x2000));
  EXPECT_EQ(a.align_offset(0x1000), 0x234u);
  EXPECT_FALSE(a.is_aligned(0x1000));
  EXPECT_EQ(a.align_down_4k(), a.floor_4k());
  EXPECT_TRUE(VirtAddr(0x3000).is_aligned_4k());
  int x = 0;
  EXPECT_EQ(VirtAddr::from_ptr(&x).ptr_of<int>(), &x);
  EXPECT_EQ(VirtAddr::from_ptr_of(&x).as_ptr(), reinterpret_cast<const uint8_t*>(&x));
}

TEST(AddrTest, CheckedWrappingAndOverflowingArithmetic) {
  VirtAddr base(0x1000);
  EXPECT_EQ(base.checked_add(0x20), lib::Some(VirtAddr(0x1020)));
  EXPECT_EQ(base.checked_sub(0x20), lib::Some(VirtAddr(0xFE0)));
  // The overflowing forms return the wrapped address together with a flag telling whether it
  // wrapped.
  EXPECT_EQ(VirtAddr(kMax).overflowing_add(1), std::make_pair(VirtAddr(0), true));
  EXPECT_EQ(VirtAddr(0).overflowing_sub(1), std::make_pair(VirtAddr(kMax), true));
  EXPECT_EQ(base.overflowing_add(1), std::make_pair(VirtAddr(0x1001), false));

  VirtAddr b = base.add(0x234);
  EXPECT_EQ(b, VirtAddr(0x1234));
  EXPECT_EQ(b.sub_addr(base), 0x234u);
  EXPECT_EQ(b.checked_sub_addr(base), lib::Some(size_t(0x234)));
  EXPECT_EQ(b.offset_from(base), 0x234);
  // offset_from is signed and works in both directions, while sub_addr panics when the result
  // would be negative.
  EXPECT_EQ(base.offset_from(b), -0x234);
  // Adding kMax is the same as subtracting 1 modulo 2^64, hence 0xFFF.
  EXPECT_EQ(base.wrapping_add(kMax), VirtAddr(0xFFF));
  EXPECT_EQ(base.wrapping_offset(-16), VirtAddr(0xFF0));
  EXPECT_EQ(base.wrapping_sub_addr(b), size_t(-0x234));

  EXPECT_TRUE(PhysAddr(0).checked_sub(1).is_none());
  EXPECT_TRUE(VirtAddr(kMax).checked_add(1).is_none());
  EXPECT_TRUE(base.checked_sub_addr(VirtAddr(0x2000)).is_none());
  // Plain operators wrap without checks.
  EXPECT_EQ(VirtAddr(kMax) + 2, VirtAddr(1));
  EXPECT_EQ(VirtAddr(0x1000) - VirtAddr(0x3000), size_t(-0x2000));

  // The same operations on plain words.
  EXPECT_EQ(add_checked(kMax, 1), lib::None);
  EXPECT_EQ(sub_overflowing(0, 1), std::make_pair(kMax, true));
  EXPECT_EQ(diff_checked(0x3000, 0x1000), lib::Some(size_t(0x2000)));
}

// The expected text is a regular expression, so dots and the plus sign are escaped. Range panics
// print decimal: 0x2000 appears as 8192.
TEST(AddrDeathTest, OverflowPanics) {
  EXPECT_DEATH((void)VirtAddr(kMax).add(1), "overflow in `AddrOps::add_usize`");
  EXPECT_DEATH((void)VirtAddr(0x1000).sub_addr(VirtAddr(0x2000)), "overflow in `AddrOps::diff`");
  EXPECT_DEATH((void)VirtAddrRange(VirtAddr(0x2000), VirtAddr(0x1000)),
               "invalid `AddrRange`: 8192\\.\\.4096");
  EXPECT_DEATH((void)PhysAddrRange::from_start_size(PhysAddr(kMax), 2),
               "size too large for `AddrRange`: 18446744073709551615 \\+ 2");
}

TEST(RangeTest, ConstructionSizeAndContainment) {
  VirtAddrRange empty;
  EXPECT_TRUE(empty.is_empty());
  EXPECT_EQ(empty.size(), 0u);
  auto r = VirtAddrRange::from_start_size(VirtAddr(0x1000), 0x1000);
  EXPECT_EQ(r, VirtAddrRange(VirtAddr(0x1000), VirtAddr(0x2000)));
  EXPECT_TRUE(r.contains(VirtAddr(0x1000)));
  EXPECT_FALSE(r.contains(VirtAddr(0x2000)));
  EXPECT_EQ(r.size(), 0x1000u);
  EXPECT_FALSE(r.is_empty());
  EXPECT_TRUE(VirtAddrRange(VirtAddr(0x1000), VirtAddr(0x1000)).is_empty());
  EXPECT_TRUE(VirtAddrRange::try_new(VirtAddr(2), VirtAddr(1)).is_none());
  // The end would be 2^64, which does not fit, although the single byte at kMax exists.
  EXPECT_TRUE(VirtAddrRange::try_from_start_size(VirtAddr(kMax), 1).is_none());
  EXPECT_TRUE(PhysAddrRange::try_from_usize(5, 4).is_none());
  EXPECT_EQ(PhysAddrRange::try_from_usize(4, 5)->size(), 1u);
}

// Overlap is symmetric and is checked both ways; containment is not. The empty range at 0x2000
// overlaps because 0x1000 < 0x2000 < 0x4000. The one at 0x4000 does not, yet it is contained,
// since its end does not pass 0x4000. The last row shares the single byte 0x1000.
TEST(RangeTest, OverlapAndContainmentTable) {
  auto R = [](size_t s, size_t e) { return VirtAddrRange(VirtAddr(s), VirtAddr(e)); };
  struct Case {
    VirtAddrRange a, b;
    bool overlaps, a_contains_b;
  } cases[] = {
      {R(0x1000, 0x2000), R(0x1800, 0x2800), true, false},
      {R(0x1000, 0x2000), R(0x3000, 0x4000), false, false},
      {R(0x1000, 0x2000), R(0x2000, 0x3000), false, false},  // touching only
      {R(0x1000, 0x4000), R(0x2000, 0x3000), true, true},
      {R(0x1000, 0x4000), R(0x1000, 0x4000), true, true},
      {R(0x1000, 0x4000), R(0x2000, 0x2000), true, true},   // empty inside
      {R(0x1000, 0x4000), R(0x4000, 0x4000), false, true},  // empty at the end
      {R(0x1000, 0x4000), R(0x0, 0x1001), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.b.start.raw());
    EXPECT_EQ(c.a.overlaps(c.b), c.overlaps);
    EXPECT_EQ(c.b.overlaps(c.a), c.overlaps);
    EXPECT_EQ(c.a.contains_range(c.b), c.a_contains_b);
    EXPECT_EQ(c.b.contained_in(c.a), c.a_contains_b);
  }
}

template <class It>
std::vector<size_t> collect(It it) {
  std::vector<size_t> out;
  for (auto a : it) out.push_back(a.raw());
  return out;
}

TEST(PageIterTest, StepsAndBounds) {
  using It = PageIter<4096, VirtAddr>;
  EXPECT_EQ(collect(*It::try_new(VirtAddr(0x1000), VirtAddr(0x3000))),
            (std::vector<size_t>{0x1000, 0x2000}));
  // A misaligned bound on either side gives no iterator at all.
  EXPECT_TRUE(It::with_bounds(VirtAddr(0x1001), VirtAddr(0x2000)).is_none());
  EXPECT_TRUE(It::with_bounds(VirtAddr(0x1000), VirtAddr(0x2001)).is_none());
  // Reversed but aligned bounds do give an iterator; it yields nothing.
  EXPECT_TRUE(collect(*It::try_new(VirtAddr(0x3000), VirtAddr(0x1000))).empty());
  // The last page of the address space.
  EXPECT_EQ(collect(*It::try_new(VirtAddr(kMax - 0x1fff), VirtAddr(kMax - 0xfff))).size(), 1u);

  using Dyn = DynPageIter<PhysAddr>;
  auto d = Dyn::try_new(PhysAddr(0), PhysAddr(0x2000), 0x1000);
  ASSERT_TRUE(d.is_some());
  EXPECT_EQ(d->next(), lib::Some(PhysAddr(0)));
  EXPECT_EQ(d->next(), lib::Some(PhysAddr(0x1000)));
  EXPECT_EQ(d->next(), lib::None);
  EXPECT_TRUE(Dyn::try_new(PhysAddr(0), PhysAddr(0x2000), 0).is_none());
  // Both bounds are multiples of 0x1800, so the refusal comes from the page size, which is not a
  // power of two.
  EXPECT_TRUE(Dyn::try_new(PhysAddr(0), PhysAddr(0x3000), 0x1800).is_none());
  // 0x4000 is a multiple of 0x2000 but the start 0x1000 is not.
  EXPECT_TRUE(Dyn::try_new(PhysAddr(0x1000), PhysAddr(0x4000), 0x2000).is_none());
}

TEST(PageIterTest, StartAboveEndYieldsNothing) {
  // The start is the last page, whose end 2^64 wraps to 0. The pair counts as start above end, so
  // that page is not visited.
  auto d = DynPageIter<VirtAddr>::try_new(VirtAddr(kMax - 0xfff), VirtAddr(0), 0x1000);
  ASSERT_TRUE(d.is_some());
  EXPECT_EQ(d->next(), lib::None);
}

}  // namespace
}  // namespace memaddr
