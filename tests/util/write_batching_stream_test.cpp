// The batching layer under the daemon's WebSocket streams, over a real Unix
// socket with a small send buffer, so that a large write is taken in parts.
// Two writers share the layer as they do in the daemon: one that frames
// messages into the held buffer and then writes (the connection's writer),
// and another operation that writes on its own while the first one frames
// (the pong the WebSocket stream sends from inside a read).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "util/write_batching_stream.h"

namespace velkor {
namespace {

namespace asio = boost::asio;
using BatchTestSocket = asio::local::stream_protocol::socket;

// `size` bytes that differ from their neighbours, so that a piece out of
// place shows.
std::string batch_test_bytes(std::size_t size, char first) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(first + i % 23);
  return out;
}

// The layer on one end of a socket pair; a thread reads the other end to
// its end.
class WriteBatching : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer_ = fds[1];
    layer_.next_layer().assign(asio::local::stream_protocol(), fds[0]);
    layer_.next_layer().set_option(asio::socket_base::send_buffer_size(4096));
    reader_ = std::thread([this] {
      char buffer[8192];
      for (;;) {
        ssize_t n = ::read(peer_, buffer, sizeof buffer);
        if (n <= 0) break;
        received_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }

  // Everything the peer read once the layer's socket is closed.
  const std::string& received() {
    layer_.next_layer().close();
    reader_.join();
    return received_;
  }

  void TearDown() override {
    if (reader_.joinable()) received();
    ::close(peer_);
  }

  asio::io_context io_;
  WriteBatchingStream<BatchTestSocket> layer_{io_};
  int peer_ = -1;
  std::thread reader_;
  std::string received_;
};

// An operation whose write the socket takes in parts goes on with its own
// bytes; what the writer framed meanwhile follows it, whole.
TEST_F(WriteBatching, AWriteTakenInPartsIsNeverSplitByWhatIsHeldMeanwhile) {
  // Under the 64 KiB that a composed write hands the layer at a time, as the
  // other operation's frames are (a pong, a close): the socket's small
  // buffer takes it in parts all the same. (A part taken whole ends what the
  // layer can tell of an operation; only the writer's own messages are
  // larger, and it frames nothing while one of them goes out.)
  const std::string own = batch_test_bytes(60'000, 'a');
  const std::string framed = batch_test_bytes(3000, 'A');
  const std::string last = batch_test_bytes(100, '0');
  bool done = false;
  asio::async_write(layer_, asio::buffer(own), [&](boost::system::error_code ec, std::size_t) {
    ASSERT_FALSE(ec) << ec.message();
    // The writer's own write comes once the other operation is through.
    asio::async_write(layer_, asio::buffer(last), [&](boost::system::error_code ec2, std::size_t) {
      EXPECT_FALSE(ec2) << ec2.message();
      done = true;
    });
  });
  layer_.write_some(asio::buffer(framed));  // held, as the writer frames
  io_.run();
  ASSERT_TRUE(done);
  const std::string& got = received();
  ASSERT_EQ(got.size(), own.size() + framed.size() + last.size());
  EXPECT_TRUE(got == own + framed + last) << "the bytes arrived out of their order";
}

// Bytes framed while held bytes are on their way are neither lost nor
// written over: the next write sends them.
TEST_F(WriteBatching, WhatIsHeldWhileHeldBytesAreOnTheirWayGoesWithTheNextWrite) {
  const std::string first = batch_test_bytes(1 << 20, 'a');
  const std::string other = batch_test_bytes(10, 'p');
  const std::string second = batch_test_bytes(200'000, 'A');
  const std::string last = batch_test_bytes(100, '0');
  bool done = false;
  layer_.write_some(asio::buffer(first));
  // The other operation's write takes what is held along with its own.
  asio::async_write(layer_, asio::buffer(other), [&](boost::system::error_code ec, std::size_t) {
    ASSERT_FALSE(ec) << ec.message();
    asio::async_write(layer_, asio::buffer(last), [&](boost::system::error_code ec2, std::size_t) {
      EXPECT_FALSE(ec2) << ec2.message();
      done = true;
    });
  });
  layer_.write_some(asio::buffer(second));
  io_.run();
  ASSERT_TRUE(done);
  const std::string& got = received();
  ASSERT_EQ(got.size(), first.size() + other.size() + second.size() + last.size());
  EXPECT_TRUE(got == first + other + second + last) << "the bytes arrived out of their order";
}

}  // namespace
}  // namespace velkor
