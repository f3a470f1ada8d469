// The command channel's buffers against a scripted driver: a write is never
// larger than the transmit buffer, a read never larger than the receive
// buffer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device.h"
#include "driver.h"
#include "run_context.h"
#include "scripted_calls.h"

namespace qv {
namespace {

using test::InstallScriptedDriver;
using test::ScriptedDriver;
using test::ScriptedTable;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Members are built in the order they are declared and destroyed in reverse: reports must come
// before device, whose reporter appends to it, and device before channel, which is built from it.
// The handle is an arbitrary non-null number, since the scripted driver answers every call and no
// module is needed.
class CommandChannelBuffers : public ::testing::Test {
  protected:
    void SetUp() override { script = &InstallScriptedDriver(); }

    ScriptedDriver* script = nullptr;
    std::vector<std::string> reports;
    Device device{std::make_shared<TableDriver>(ScriptedTable()),
                  reinterpret_cast<DriverHandle>(std::uintptr_t{0x5A17}),
                  [this](const std::string& m) { reports.push_back(m); }};
    CommandChannel channel{device};
};

TEST_F(CommandChannelBuffers, AFullTransmitBufferGoesOutInOneWrite) {
    for (std::size_t i = 0; i < kOutBufferSize; ++i) ASSERT_TRUE(channel.Append(0x87)) << i;
    EXPECT_EQ(channel.staged(), kOutBufferSize);
    const CallResult sent = channel.Send();
    EXPECT_TRUE(sent.ok()) << sent.message;
    EXPECT_THAT(script->names(), ElementsAre("FT_Write"));
    EXPECT_EQ(script->calls[0].value, kOutBufferSize);
    EXPECT_EQ(channel.staged(), 0u);
    EXPECT_FALSE(channel.dropped());
    EXPECT_THAT(reports, IsEmpty());
}

TEST_F(CommandChannelBuffers, AByteBeyondTheTransmitBufferIsNeverWritten) {
    // The results are not looked at here because the test above checks each of these appends.
    for (std::size_t i = 0; i < kOutBufferSize; ++i) channel.Append(0x87);
    // The refused byte leaves the staged count alone but spoils the whole batch: the next Send
    // makes no driver call, empties the buffer and reports the same message its result carries.
    EXPECT_FALSE(channel.Append(0x87));
    EXPECT_EQ(channel.staged(), kOutBufferSize);
    const CallResult sent = channel.Send();
    EXPECT_FALSE(sent.ok());
    EXPECT_THAT(script->calls, IsEmpty());
    EXPECT_TRUE(channel.dropped());
    EXPECT_EQ(channel.staged(), 0u);
    EXPECT_THAT(reports, ElementsAre(sent.message));
    EXPECT_THAT(sent.message, ::testing::HasSubstr(std::to_string(kOutBufferSize) + "-byte"));
}

TEST_F(CommandChannelBuffers, ReadNeverAsksForMoreThanTheReceiveBufferHolds) {
    // Three times the buffer, so a request passed on uncut would show both in the count recorded
    // by the driver and in the count returned.
    const std::uint32_t huge = static_cast<std::uint32_t>(kInBufferSize) * 3;
    const ReadResult r = channel.Read(huge);
    EXPECT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.got, kInBufferSize);
    ASSERT_EQ(script->calls.size(), 1u);
    EXPECT_EQ(script->calls[0].name, "FT_Read");
    EXPECT_EQ(script->calls[0].value, kInBufferSize);
    // Every read lands at the start of the receive buffer.
    EXPECT_EQ(channel.answers()[0], 0xEE);
    // Looking at the last byte as well as the first shows that the read covers the buffer from end
    // to end.
    EXPECT_EQ(channel.answers()[kInBufferSize - 1], 0xEE);
}

}  // namespace
}  // namespace qv
