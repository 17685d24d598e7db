#pragma once

// One probe's exchange with its proxy as a plain object: the SOCKS
// negotiation, the GET, its answer and any redirects. Bytes go in; it says
// what to send next, that it needs more, or how the probe ends. It does no
// I/O and knows nothing of the event loop, so a test can feed it any answer
// in any pieces.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "probe/containers.hpp"
#include "probe/request.hpp"
#include "probe/types.hpp"
#include "wire/wire.hpp"

namespace zulproxy::probe {

/// The most an exchange keeps of an answer that is not yet decided: a head
/// and a body that may come chunked.
inline constexpr std::size_t kMaxAnswer = wire::kMaxHead + 2 * kMaxBody;

/// Room for the usual answer: a SOCKS reply, a head of a few hundred bytes
/// and the short echo body.
inline constexpr std::size_t kUsualAnswer = 1024;

/// Buffers for answers as they arrive: of the usual size, lent from the
/// first byte, and large, for answers that outgrow the usual.
using UsualBuffers = SpareBuffers<kUsualAnswer>;
using AnswerBuffers = SpareBuffers<kMaxAnswer>;

/// What every exchange of one loop shares; it outlives them all.
struct ExchangeSettings {
  explicit ExchangeSettings(const ProbeSettings& settings);

  RequestTarget echo;  ///< where the first request goes; empty host when the URL is unusable
  std::optional<std::uint32_t> socks4Address;  ///< the echo host's, for SOCKS4
  std::string getToProxy;                      ///< the first GET, absolute form
  std::string getInTunnel;                     ///< the first GET, origin form
  std::string socks5Connect;                   ///< the SOCKS5 CONNECT for the echo host
  std::string socks4Connect;                   ///< the SOCKS4 CONNECT for its address, if known
  /// Lent to exchanges once bytes arrive; none: each exchange keeps its own.
  UsualBuffers* usualBuffers = nullptr;
  AnswerBuffers* buffers = nullptr;  ///< lent to long answers; none: they fail
  std::chrono::steady_clock::time_point (*now)() = &std::chrono::steady_clock::now;
};

/// What the probe does next.
struct Next {
  enum Kind {
    kWait,       ///< more bytes are needed (or the end of the stream)
    kSend,       ///< send `bytes`, then ask `advance` again
    kDone,       ///< the final answer is in: see `status`, `body`, `headEnd`
    kFail,       ///< the probe fails
    kReconnect,  ///< a redirect: a new connection to the same proxy, then `connected`
    kLookUp,     ///< a redirect through SOCKS4 to a name: look up `lookUpHost`, then `resolved`
    kHandOver,   ///< a redirect to https: `target` and `requestsLeft` go on elsewhere
  };
  Kind kind = kWait;
  std::string_view bytes;  ///< with kSend
  /// With kSend: `bytes` live as long as the settings; otherwise only until
  /// the exchange's next redirect, and a sender that needs them longer copies them.
  bool lasting = false;
};

/// One probe's exchange. Reused: `begin` starts it afresh.
class Exchange {
 public:
  Exchange() = default;
  // It holds buffers lent by its loop (`in_` points into one), given back once.
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  /// Starts a probe of `kind` for the echo URL; false when it cannot be
  /// made (an unusable URL, SOCKS4 without the echo host's address).
  bool begin(ProxyProtocol kind, const ExchangeSettings& settings);
  /// A new connection is being opened: what arrived on the last one goes.
  void opening();
  /// The connection is made: the first message.
  Next connected();

  /// Where the next bytes that arrive go; empty when the answer is longer
  /// than any that is kept.
  std::span<char> room();
  /// `n` bytes were put at the start of `room()`.
  void arrived(std::size_t n) { used_ += n; }
  /// The proxy ended the stream.
  void ended() { eof_ = true; }
  /// Moves on as far as the bytes allow.
  Next advance();
  /// The address of `lookUpHost()`, found; the probe then reconnects.
  void resolved(std::uint32_t address) { socks4Address_ = address; }

  /// After kDone.
  int status() const { return status_; }
  std::chrono::steady_clock::time_point headEnd() const { return headEnd_; }
  std::string& body() { return body_; }
  /// After kHandOver: where the chain goes on, and how many requests it may still send.
  const RequestTarget& target() const { return *target_; }
  int requestsLeft() const { return kMaxRequests - requests_; }
  /// After kLookUp.
  std::string_view lookUpHost() const { return socksHost(*target_); }
  /// Gives back the buffers lent, if any.
  void release();

 private:
  enum class Step { kIdle, kSocks5Choice, kSocks5Reply, kSocks4Reply, kHead, kBody };

  std::string_view received() const { return {in_, used_}; }
  void consume(std::size_t n);
  Next send(std::string_view bytes, bool lasting);
  Next sendGet();
  Next waitOrFail(wire::Parse state) const;
  Next readBody();
  Next redirect(std::string_view location);

  const ExchangeSettings* settings_ = nullptr;
  ProxyProtocol kind_ = ProxyProtocol::kHttp;
  Step step_ = Step::kIdle;
  int requests_ = 0;                           // sent so far
  const RequestTarget* target_ = nullptr;      // of the current request
  std::unique_ptr<RequestTarget> redirected_;  // a redirect's target, when one is followed
  std::uint32_t socks4Address_ = 0;            // the current target's
  std::string tunnelRequest_;                  // a redirect's CONNECT
  std::string request_;                        // a redirect's GET
  int status_ = 0;
  wire::ResponseHead head_;
  std::chrono::steady_clock::time_point headEnd_;
  std::string body_;  // the final body, decoded
  bool eof_ = false;
  // What has arrived and is not yet consumed: in `usual_`, or in `large_`
  // once it outgrew that. Most proxies never answer, so the buffers are
  // lent when the first byte comes and given back when the connection goes:
  // a loop holds as many as it has answers coming in, not one per slot.
  char* in_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::unique_ptr<char[]> usual_;
  std::unique_ptr<char[]> large_;
};

}  // namespace zulproxy::probe
