// A probe's state machine: which message goes out when, what each answer
// must be, where a redirect leads. The bytes are read by the parsers of
// wire.hpp.

#include "probe/exchange.hpp"

#include <cstring>
#include <utility>

namespace zulproxy::probe {

namespace {

// Leaves `bytes` empty, so it serves the kinds that carry no message; kSend is built in `send`.
Next said(Next::Kind kind) {
  Next next;
  next.kind = kind;
  return next;
}
Next fail() { return said(Next::kFail); }
Next wait() { return said(Next::kWait); }

}  // namespace

// The messages for the echo host are built once here, so the first requests of a loop's probes are
// views into these strings and copy nothing. A URL that cannot be parsed leaves `echo.host` empty,
// which `begin` refuses.
ExchangeSettings::ExchangeSettings(const ProbeSettings& s) {
  if (auto parsed = parseTarget(s.url)) echo = std::move(*parsed);
  writeRequest(echo, true, getToProxy);
  writeRequest(echo, false, getInTunnel);
  // The longest SOCKS5 CONNECT: 4 fixed bytes, 1 for the name's length, 255 of name and 2 of port
  // make 262. The SOCKS4 request fits in the same buffer.
  char bytes[262];
  socks5Connect.assign(bytes, wire::socks5Connect(socksHost(echo), echo.port, bytes));
  if (s.socks4Address) socks4Address = wire::ipv4Number(*s.socks4Address);
  if (socks4Address) {
    socks4Connect.assign(bytes, wire::socks4Connect(*socks4Address, echo.port, bytes));
  }
}

// `settings_` is set before `opening`, because `release` finds the lenders through it. An https
// echo URL is refused too: the exchange itself only speaks plain HTTP.
bool Exchange::begin(ProxyProtocol kind, const ExchangeSettings& settings) {
  settings_ = &settings;
  kind_ = kind;
  step_ = Step::kIdle;
  requests_ = 0;
  target_ = &settings.echo;
  socks4Address_ = settings.socks4Address.value_or(0);
  status_ = 0;
  opening();
  return !settings.echo.host.empty() && !settings.echo.https &&
         (kind != ProxyProtocol::kSocks4 || settings.socks4Address.has_value());
}

// `requests_`, `target_` and `socks4Address_` are left alone, since a redirect's new connection
// still needs them.
void Exchange::opening() {
  release();
  used_ = 0;
  eof_ = false;
  step_ = Step::kIdle;
}

// `used_` keeps its count here; `opening` zeroes it before the next stream. Status and body are
// stored apart from the buffers and outlast them.
void Exchange::release() {
  if (large_ && settings_ != nullptr && settings_->buffers != nullptr) {
    settings_->buffers->give(std::move(large_));
  }
  large_.reset();
  // Without a lender the exchange keeps its buffer for its next probe.
  if (usual_ && settings_ != nullptr && settings_->usualBuffers != nullptr) {
    settings_->usualBuffers->give(std::move(usual_));
  }
  in_ = nullptr;
  capacity_ = 0;
}

std::span<char> Exchange::room() {
  if (in_ == nullptr) {
    if (!usual_) {
      usual_ = settings_->usualBuffers != nullptr ? settings_->usualBuffers->take()
                                                  : std::make_unique<char[]>(kUsualAnswer);
    }
    in_ = usual_.get();
    capacity_ = kUsualAnswer;
  }
  // Only a full buffer is exchanged: with 1024 of 1024 bytes used, those 1024 are copied over and
  // reading goes on behind them. If the large one is full too, or there is no lender, the span
  // returned is empty.
  if (used_ == capacity_ && !large_ && settings_->buffers != nullptr) {
    large_ = settings_->buffers->take();
    std::memcpy(large_.get(), in_, used_);
    in_ = large_.get();
    capacity_ = kMaxAnswer;
  }
  return {in_ + used_, capacity_ - used_};
}

// Moves the unread rest to the front: of 12 bytes with 2 consumed, 10 remain at the start. Views
// into `received()` taken earlier no longer show the same bytes.
void Exchange::consume(std::size_t n) {
  std::memmove(in_, in_ + n, used_ - n);
  used_ -= n;
}

// A message that came out empty ends the probe; otherwise it would wait for a reply to nothing.
Next Exchange::send(std::string_view bytes, bool lasting) {
  if (bytes.empty()) return fail();
  return {Next::kSend, bytes, lasting};
}

Next Exchange::connected() {
  const bool echoTarget = target_ == &settings_->echo;
  switch (kind_) {
    case ProxyProtocol::kHttp:
      step_ = Step::kHead;
      return sendGet();
    case ProxyProtocol::kSocks5:
      step_ = Step::kSocks5Choice;
      return send(wire::kSocks5Greeting, true);
    case ProxyProtocol::kSocks4:
      step_ = Step::kSocks4Reply;
      if (echoTarget && socks4Address_ == settings_->socks4Address) {
        return send(settings_->socks4Connect, true);
      }
      // 9 bytes hold a SOCKS4 request with an empty user id: version, command, 2 of port, 4 of
      // address and the closing zero.
      tunnelRequest_.resize(9);
      tunnelRequest_.resize(wire::socks4Connect(socks4Address_, target_->port, tunnelRequest_));
      return send(tunnelRequest_, false);
  }
  return fail();
}

// The GET: in absolute form to an HTTP proxy, in origin form through a tunnel.
Next Exchange::sendGet() {
  ++requests_;
  const bool toProxy = kind_ == ProxyProtocol::kHttp;
  if (target_ == &settings_->echo) {
    return send(toProxy ? settings_->getToProxy : settings_->getInTunnel, true);
  }
  writeRequest(*target_, toProxy, request_);
  return send(request_, false);
}

// Loops because one read may hold several messages. It returns to send, to wait or to end; an
// unfinished parse consumes nothing, so the next call parses again from the same start.
Next Exchange::advance() {
  for (;;) {
    switch (step_) {
      case Step::kIdle:
        return wait();
      case Step::kSocks5Choice: {
        const wire::Parsed got = wire::parseSocks5Choice(received());
        if (got.state != wire::Parse::kDone) return waitOrFail(got.state);
        consume(got.length);
        step_ = Step::kSocks5Reply;
        if (target_ == &settings_->echo) return send(settings_->socks5Connect, true);
        tunnelRequest_.resize(262);
        tunnelRequest_.resize(
            wire::socks5Connect(socksHost(*target_), target_->port, tunnelRequest_));
        return send(tunnelRequest_, false);
      }
      case Step::kSocks5Reply:
      case Step::kSocks4Reply: {
        const wire::Parsed got = step_ == Step::kSocks5Reply ? wire::parseSocks5Reply(received())
                                                             : wire::parseSocks4Reply(received());
        if (got.state != wire::Parse::kDone) return waitOrFail(got.state);
        consume(got.length);
        step_ = Step::kHead;
        return sendGet();
      }
      case Step::kHead: {
        const wire::HeadParse got = wire::parseResponseHead(received());
        if (got.state != wire::Parse::kDone) return waitOrFail(got.state);
        const wire::ResponseHead& head = got.head;
        if (head.status < 200) {
          // An interim answer; 101 would switch to a protocol never asked for.
          if (head.status == 101) return fail();
          // The final head may already follow in the buffer, so parsing goes on at once.
          consume(head.length);
          continue;
        }
        headEnd_ = settings_->now();
        // A redirect status without a Location falls through and counts as the final answer.
        if (wire::isRedirect(head.status) && !head.location.empty()) return redirect(head.location);
        status_ = head.status;
        if (head.status != 200) {
          // No other status can make the proxy work: the body is not needed.
          body_.clear();
          return said(Next::kDone);
        }
        head_ = head;
        // The location is a view into the buffer, which `consume` shifts and `room` may replace.
        head_.location = {};
        consume(head.length);
        step_ = Step::kBody;
        continue;
      }
      case Step::kBody:
        return readBody();
    }
  }
}

// A parse that is not done: failed, or waiting for bytes that can still come.
Next Exchange::waitOrFail(wire::Parse state) const {
  // Once the stream has ended, an incomplete message can never be completed.
  return state == wire::Parse::kFailed || eof_ ? fail() : wait();
}

Next Exchange::readBody() {
  switch (head_.body) {
    case wire::BodyKind::kNone:
      body_.clear();
      return said(Next::kDone);
    case wire::BodyKind::kLength:
      // Refused on the announced length alone, before waiting for the body.
      if (head_.contentLength > kMaxBody) return fail();
      if (used_ < head_.contentLength) return waitOrFail(wire::Parse::kNeedMore);
      body_.assign(in_, static_cast<std::size_t>(head_.contentLength));
      return said(Next::kDone);
    case wire::BodyKind::kChunked: {
      // Each call decodes from the first chunk again, into the full room, and cuts `body_` to size
      // only when the last chunk is in.
      body_.resize(kMaxBody);
      const wire::ChunkedParse got = wire::decodeChunked(received(), {body_.data(), body_.size()});
      if (got.state != wire::Parse::kDone) return waitOrFail(got.state);
      body_.resize(got.decoded);
      return said(Next::kDone);
    }
    case wire::BodyKind::kUntilClose:
      // Checked before the end of the stream, so an endless body fails as soon as it passes the
      // limit.
      if (used_ > kMaxBody) return fail();
      if (!eof_) return wait();
      body_.assign(in_, used_);
      return said(Next::kDone);
  }
  return fail();
}

// `location` points into the receive buffer, which stays in place until the next `opening`.
Next Exchange::redirect(std::string_view location) {
  if (requests_ >= kMaxRequests) return fail();
  auto next = resolveLocation(*target_, location);
  if (!next) return fail();
  // On a second redirect `target_` is this very object, so the new target had to be resolved in
  // full before it is overwritten.
  if (!redirected_) redirected_ = std::make_unique<RequestTarget>();
  *redirected_ = std::move(*next);
  target_ = redirected_.get();
  step_ = Step::kIdle;
  if (target_->https) return said(Next::kHandOver);
  if (kind_ != ProxyProtocol::kSocks4) return said(Next::kReconnect);
  // SOCKS4 names its target by address: a name other than the echo host's
  // is looked up.
  const std::string_view host = socksHost(*target_);
  if (auto literal = wire::ipv4Number(host)) {
    socks4Address_ = *literal;
    return said(Next::kReconnect);
  }
  if (settings_->socks4Address && wire::equalsIgnoringCase(host, settings_->echo.host)) {
    socks4Address_ = *settings_->socks4Address;
    return said(Next::kReconnect);
  }
  // `socks4Address_` still holds the previous target's address, so `resolved` must come before
  // `connected`.
  return said(Next::kLookUp);
}

}  // namespace zulproxy::probe
