#include <gtest/gtest.h>

#include <string>

#include "driver/jx3_50m.h"
#include "testhost/recording_host.h"

TEST(Smoke, FullRound) {
    testhost::RecordingHost host;
    testhost::ScopedDefaultSink scope(&host);
    JX3_50M dev;
    ASSERT_TRUE(dev.RefreshStatus());
    // Framed as real units frame answers: the last field's own characters,
    // then the CR; the driver drops the byte before the CR.
    std::string rt = "(A B C D 1 2.3 3 4.5 5 60\r";
    EXPECT_TRUE(dev.process(reinterpret_cast<unsigned char*>(&rt[0]), rt.size()));
    std::string q1 = "(220.1 220.2 220.3 12.7 50.0 0.29 30.1 X0000000\r";
    EXPECT_TRUE(dev.process(reinterpret_cast<unsigned char*>(&q1[0]), q1.size()));
    std::string q6 = "(1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 AB 00000000 00000000 11\r";
    EXPECT_FALSE(dev.process(reinterpret_cast<unsigned char*>(&q6[0]), q6.size()));
    EXPECT_EQ(host.Sent(), std::string("RT\rQ1\rQ6\r"));
    // Packed members are read as values: EXPECT_EQ binds references.
    EXPECT_EQ(uint16_t{dev.data_.rt_field5_x100}, 229);
    EXPECT_EQ(uint16_t{dev.data_.q1_field3_x10}, 120);
    EXPECT_EQ(uint16_t{dev.data_.q1_field5_x100}, 28);
    EXPECT_EQ(uint16_t{dev.data_.rt_field9}, 6);
    EXPECT_EQ(dev.data_.q1_field7_char0, 'X');
    EXPECT_EQ(dev.data_.q6_field16_char1, 'B');
    EXPECT_EQ(host.Of(testhost::CallKind::SendSP).size(), 1u);
}
