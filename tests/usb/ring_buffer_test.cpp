// The byte rings of the USB link, as their producers and consumers see them.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "driver/usb/usb_transport.h"

namespace {

struct SmallRing {
  std::array<UCHAR, 4> storage{};
  RING_BUFFER ring{};
  SmallRing() {
    ring.Base = storage.data();
    ring.Size = ULONG(storage.size());
    RingReset(&ring);
  }
};

TEST(RingBuffer, FillTakeWrapAndDrainInARingOfFour) {
  SmallRing r;
  const UCHAR in[] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(RingPut(&r.ring, in, 6), 4u);  // only what fits
  EXPECT_EQ(r.ring.Count, 4u);

  UCHAR out[8] = {};
  ASSERT_EQ(RingGet(&r.ring, out, 3), 3u);
  EXPECT_EQ(std::vector<UCHAR>(out, out + 3), (std::vector<UCHAR>{1, 2, 3}));

  const UCHAR more[] = {7, 8};
  EXPECT_EQ(RingPut(&r.ring, more, 2), 2u);  // wraps to the start of the storage
  EXPECT_EQ(r.storage[0], 7);

  ASSERT_EQ(RingGet(&r.ring, out, 5), 3u);
  EXPECT_EQ(std::vector<UCHAR>(out, out + 3), (std::vector<UCHAR>{4, 7, 8}));
  EXPECT_EQ(r.ring.Count, 0u);
  EXPECT_EQ(r.ring.ReadPointer, r.ring.WritePointer);

  // The emptied ring goes on in order from where it stopped.
  const UCHAR next[] = {9, 10, 11, 12};
  EXPECT_EQ(RingPut(&r.ring, next, 4), 4u);
  ASSERT_EQ(RingGet(&r.ring, out, 8), 4u);
  EXPECT_EQ(std::vector<UCHAR>(out, out + 4), (std::vector<UCHAR>{9, 10, 11, 12}));
}

TEST(RingBuffer, FullRingTakesNothingAndEmptyRingGivesNothing) {
  SmallRing r;
  const UCHAR in[] = {1, 2, 3, 4};
  ASSERT_EQ(RingPut(&r.ring, in, 4), 4u);
  PUCHAR write = r.ring.WritePointer;
  EXPECT_EQ(RingPut(&r.ring, in, 1), 0u);
  EXPECT_EQ(r.ring.WritePointer, write);
  EXPECT_EQ(r.ring.Count, 4u);

  UCHAR out[4];
  ASSERT_EQ(RingGet(&r.ring, out, 4), 4u);
  PUCHAR read = r.ring.ReadPointer;
  EXPECT_EQ(RingGet(&r.ring, out, 4), 0u);
  EXPECT_EQ(r.ring.ReadPointer, read);
}

}  // namespace
