// The socket side of the send seam, on real sockets on 127.0.0.1: queued
// datagrams leave in call order, one datagram per Send, when the queue
// fills or on Flush; one the kernel refuses is skipped, uncounted, and the
// rest go.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include "main/udp_sink.h"
#include "support/recorder_sink.h"
#include "support/udp.h"

namespace krv::test {
namespace {

using std::chrono::milliseconds;

TEST(UdpSinkTest, DatagramsLeaveInOrderOnFlushAndPastARefusedOne) {
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  UdpSocket first;
  UdpSocket second;
  first.SetReceiveBuffer(4 << 20);
  std::atomic<std::uint64_t> sent{0};
  {
    UdpSink sink(sock, sent);
    sink.Send(LoopbackAddress(first.local_port()), Bytes{1});
    EXPECT_FALSE(first.Receive(milliseconds(50)));  // queued until the flush
    sink.Send(LoopbackAddress(0), Bytes{2});       // port 0: refused by the kernel
    sink.Send(LoopbackAddress(second.local_port()), Bytes{3});
    sink.Send(LoopbackAddress(first.local_port()), Bytes(60000, 4));
    sink.Flush();
    EXPECT_EQ(first.Receive(milliseconds(2000)), std::optional<Bytes>(Bytes{1}));
    EXPECT_EQ(first.Receive(milliseconds(2000)), std::optional<Bytes>(Bytes(60000, 4)));
    EXPECT_EQ(second.Receive(milliseconds(2000)), std::optional<Bytes>(Bytes{3}));

    // More than a queue's worth: the first ones leave without a flush.
    for (std::uint8_t i = 0; i < 200; ++i) sink.Send(LoopbackAddress(first.local_port()), Bytes{i});
    for (std::uint8_t i = 0; i < 64; ++i) {
      ASSERT_EQ(first.Receive(milliseconds(2000)), std::optional<Bytes>(Bytes{i}));
    }
    sink.Flush();
    for (int i = 64; i < 200; ++i) {
      ASSERT_EQ(first.Receive(milliseconds(2000)),
                std::optional<Bytes>(Bytes{static_cast<std::uint8_t>(i)}));
    }
    sink.Flush();  // nothing queued: nothing sent
    EXPECT_FALSE(first.Receive(milliseconds(50)));
  }
  EXPECT_EQ(sent.load(), 203u);  // all but the refused one
  ::close(sock);
}

}  // namespace
}  // namespace krv::test
