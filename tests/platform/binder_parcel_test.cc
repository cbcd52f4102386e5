// The parcel's layout of 16-bit strings: padded to 4 bytes on both sides.
#include "platform/binder_parcel.h"

#include <gtest/gtest.h>

#include <string>

namespace android {
namespace {

// Strings of every length modulo 4 units, each followed by an int: the
// reader skips the same padding the writer added.
TEST(ParcelTest, StringsOfAnyLengthKeepTheNextValueInPlace) {
  for (const char16_t* text : {u"", u"l", u"lumetra", u"android.vendor.lumetra"}) {
    const String16 value(text);
    SCOPED_TRACE(std::u16string(text).size());
    Parcel parcel;
    ASSERT_EQ(parcel.writeString16(value), OK);
    ASSERT_EQ(parcel.writeInt32(-7), OK);
    EXPECT_EQ(parcel.dataSize() % 4, 0u);
    parcel.setDataPosition(0);
    String16 read;
    int32_t next = 0;
    ASSERT_EQ(parcel.readString16(&read), OK);
    ASSERT_EQ(parcel.readInt32(&next), OK);
    EXPECT_EQ(read, value);
    EXPECT_EQ(next, -7);
    EXPECT_EQ(parcel.dataAvail(), 0u);
  }
}

}  // namespace
}  // namespace android
