#include "platform/quic/udp.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kestrova_platform::quic::detail {

namespace asio = boost::asio;

namespace {

// One receive batch: a message may carry up to 64 KiB of coalesced datagrams.
constexpr std::size_t kSlots = 16;
constexpr std::size_t kSlotBytes = 65'536;

bool refused(int error) { return error == ECONNREFUSED; }

}  // namespace

struct UdpSocket::Batch {
  // Pages of a slot are touched only as far as datagrams fill it.
  std::unique_ptr<std::uint8_t[]> data = std::make_unique_for_overwrite<std::uint8_t[]>(kSlots * kSlotBytes);
  std::array<iovec, kSlots> iov{};
  std::array<mmsghdr, kSlots> headers{};
  std::array<std::array<char, CMSG_SPACE(sizeof(int))>, kSlots> control{};
};

UdpSocket::UdpSocket(asio::io_context::executor_type executor) : socket_(executor) {}

UdpSocket::~UdpSocket() = default;

std::string UdpSocket::open(const asio::ip::udp::endpoint& remote, bool offload) {
  boost::system::error_code ec;
  socket_.open(remote.protocol(), ec);
  if (!ec) socket_.bind(asio::ip::udp::endpoint(remote.protocol(), 0), ec);
  if (!ec) socket_.connect(remote, ec);
  if (!ec) socket_.non_blocking(true, ec);
  if (ec) return ec.message();
  // Larger kernel buffers keep bursts from being dropped; the kernel may cap them.
  socket_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  socket_.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  const int fd = socket_.native_handle();
  if (offload) {
    // Each send names its own segment size; setting one here only asks whether the kernel
    // knows the option, and 0 then leaves plain sends alone.
    int segment = 1200;
    if (::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment) == 0) {
      segment = 0;
      gso_ = ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment) == 0;
    }
    int on = 1;
    gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  }
  batch_ = std::make_unique<Batch>();
  for (std::size_t i = 0; i < kSlots; ++i) {
    batch_->iov[i] = iovec{batch_->data.get() + i * kSlotBytes, kSlotBytes};
    batch_->headers[i].msg_hdr.msg_iov = &batch_->iov[i];
    batch_->headers[i].msg_hdr.msg_iovlen = 1;
  }
  return {};
}

asio::ip::udp::endpoint UdpSocket::local_endpoint() const {
  boost::system::error_code ec;
  return socket_.local_endpoint(ec);
}

SendResult UdpSocket::send(std::span<const std::uint8_t> packets, std::size_t segment) {
  if (!gso_ || packets.size() <= segment) return send_each(packets, segment);
  const int fd = socket_.native_handle();
  iovec iov{const_cast<std::uint8_t*>(packets.data()), packets.size()};
  std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_UDP;
  header->cmsg_type = UDP_SEGMENT;
  header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto size = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(header), &size, sizeof size);
  for (;;) {
    if (::sendmsg(fd, &message, MSG_DONTWAIT) >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {SendOutcome::WouldBlock, 0};
    if (refused(errno)) return {SendOutcome::Refused, 0};
    if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT) {
      // The device cannot segment (no checksum offload) or the kernel refuses this batch:
      // one datagram per message from now on.
      gso_ = false;
      return send_each(packets, segment);
    }
    return {};
  }
}

SendResult UdpSocket::send_each(std::span<const std::uint8_t> packets, std::size_t segment) {
  const int fd = socket_.native_handle();
  std::array<iovec, max_segments()> iov{};
  std::array<mmsghdr, max_segments()> headers{};
  std::size_t at = 0;
  while (at < packets.size()) {
    unsigned count = 0;
    for (std::size_t from = at; from < packets.size() && count < max_segments(); from += segment, ++count) {
      iov[count] = iovec{const_cast<std::uint8_t*>(packets.data()) + from, std::min(segment, packets.size() - from)};
      headers[count] = mmsghdr{};
      headers[count].msg_hdr.msg_iov = &iov[count];
      headers[count].msg_hdr.msg_iovlen = 1;
    }
    const int sent = ::sendmmsg(fd, headers.data(), count, MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {SendOutcome::WouldBlock, at};
      if (refused(errno)) return {SendOutcome::Refused, at};
      at += iov[0].iov_len;  // this one is lost; QUIC retransmits
      continue;
    }
    for (int i = 0; i < sent; ++i) at += iov[static_cast<std::size_t>(i)].iov_len;
  }
  return {SendOutcome::Sent, at};
}

// A batch that came back short found the queue empty. Anything arriving later raises a new
// readiness event, which the driver's next wait sees: it is queued on this single-threaded
// executor before the executor polls again.
ReceiveOutcome UdpSocket::receive(const std::function<bool(std::span<const std::uint8_t>)>& packet) {
  auto& batch = *batch_;
  for (std::size_t i = 0; i < kSlots; ++i) {
    auto& header = batch.headers[i].msg_hdr;
    header.msg_control = gro_ ? batch.control[i].data() : nullptr;
    header.msg_controllen = gro_ ? batch.control[i].size() : 0;
    header.msg_flags = 0;
  }
  int got = 0;
  for (;;) {
    got = ::recvmmsg(socket_.native_handle(), batch.headers.data(), kSlots, MSG_DONTWAIT, nullptr);
    if (got >= 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReceiveOutcome::Drained;
    return refused(errno) ? ReceiveOutcome::Refused : ReceiveOutcome::Failed;
  }
  for (int i = 0; i < got; ++i) {
    auto& header = batch.headers[static_cast<std::size_t>(i)].msg_hdr;
    if ((header.msg_flags & MSG_TRUNC) != 0) continue;  // larger than any QUIC packet: not ours
    const auto* data = static_cast<const std::uint8_t*>(batch.iov[static_cast<std::size_t>(i)].iov_base);
    const std::size_t length = batch.headers[static_cast<std::size_t>(i)].msg_len;
    std::size_t segment = length;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) segment = static_cast<std::size_t>(size);
      }
    }
    for (std::size_t at = 0; at < length; at += segment) {
      if (!packet(std::span(data + at, std::min(segment, length - at)))) return ReceiveOutcome::Drained;
    }
  }
  return static_cast<std::size_t>(got) == kSlots ? ReceiveOutcome::More : ReceiveOutcome::Drained;
}

void UdpSocket::close() {
  boost::system::error_code ignored;
  socket_.cancel(ignored);
  socket_.close(ignored);
}

}  // namespace kestrova_platform::quic::detail
