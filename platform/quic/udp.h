// The UDP socket of one QUIC connection, with the kernel's batching where it has it:
// many packets of one size in one sendmsg (UDP_SEGMENT, "GSO"), many datagrams per
// recvmmsg, and coalesced arrivals split by their segment size (UDP_GRO). Without those
// (older kernels, or offload off) it sends with sendmmsg and receives one datagram per
// message; the caller sees no difference.
//
// Not thread-safe: used by the connection's driver only, on its executor.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/basic_datagram_socket.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace kestrova_platform::quic::detail {

enum class SendOutcome {
  Sent,        // every packet went out (or was dropped by the kernel, which QUIC treats as loss)
  WouldBlock,  // nothing from `sent` on went out: wait for writable, then send the rest
  Refused,     // the peer's port is closed (ICMP)
};

struct SendResult {
  SendOutcome outcome = SendOutcome::Sent;
  std::size_t sent = 0;  // bytes that went out before a WouldBlock
};

enum class ReceiveOutcome {
  Drained,  // the socket's queue was empty at the end
  More,     // stopped at the batch limit: more may be queued
  Refused,  // the peer's port is closed (ICMP)
  Failed,   // another error: nothing more to read now
};

class UdpSocket {
 public:
  explicit UdpSocket(boost::asio::io_context::executor_type executor);
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // Opens, binds and connects; `offload` false keeps GSO and GRO off. An error text on failure.
  std::string open(const boost::asio::ip::udp::endpoint& remote, bool offload);
  [[nodiscard]] boost::asio::ip::udp::endpoint local_endpoint() const;

  // Packets of `segment` bytes laid end to end (the last may be shorter), sent in as few
  // calls as the kernel allows.
  SendResult send(std::span<const std::uint8_t> packets, std::size_t segment);
  // The most packets (and bytes) one send() takes.
  [[nodiscard]] static constexpr std::size_t max_segments() { return 64; }
  [[nodiscard]] static constexpr std::size_t max_batch_bytes() { return 65'000; }

  // Reads what has arrived, one batch of messages; `packet` gets each datagram.
  ReceiveOutcome receive(const std::function<bool(std::span<const std::uint8_t>)>& packet);

  // One-shot readiness waits; the handler gets the error code (operation_aborted once closed).
  template <class Handler>
  void wait_readable(Handler&& handler) {
    socket_.async_wait(boost::asio::socket_base::wait_read, std::forward<Handler>(handler));
  }
  template <class Handler>
  void wait_writable(Handler&& handler) {
    socket_.async_wait(boost::asio::socket_base::wait_write, std::forward<Handler>(handler));
  }

  void close();
  [[nodiscard]] bool gso() const { return gso_; }
  [[nodiscard]] bool gro() const { return gro_; }

 private:
  struct Batch;
  SendResult send_each(std::span<const std::uint8_t> packets, std::size_t segment);

  boost::asio::basic_datagram_socket<boost::asio::ip::udp, boost::asio::io_context::executor_type> socket_;
  bool gso_ = false;
  bool gro_ = false;
  std::unique_ptr<Batch> batch_;  // receive buffers and headers, made once
};

}  // namespace kestrova_platform::quic::detail
