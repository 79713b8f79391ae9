// The relay-session client behind relay-mode tunnels: a VeskSessionClient over the shared
// multi-client, with a wallet of its own to pay its relays.
#include "app/tunnel/tunnel.h"
#include "client/multiclient.h"
#include "client/wallet.h"
#include "relaysession/client.h"

namespace karvel::tunnel {

namespace {

// Each call goes on to the wrapped session client. Only the two calls that produce UDP sessions do
// more: they turn the session into the tunnel's UDPConn through AdaptUdpSession.
class veskClient : public RelaySessionClient {
 public:
  explicit veskClient(std::shared_ptr<relaysession::VeskSessionClient> c) : c_(std::move(c)) {}
  std::string Addr() const override { return c_->Address(); }
  Status Close() override { return c_->Close(); }
  awaitable<Result<std::shared_ptr<UDPConn>>> DialUDPWithConfig(std::string remoteAddr,
                                                                 const client::DialConfig* conf) override {
    // Awaited here instead of handing back the inner awaitable, because the session must exist
    // before it can be adapted. An error leaves first, so AdaptUdpSession is only given a
    // successful result. conf travels as a bare pointer, so what it points at must outlive the
    // dial.
    auto s = co_await c_->DialUDPWithConfig(std::move(remoteAddr), conf);
    if (!s) co_return Fail(s.error());
    co_return AdaptUdpSession(*s);
  }
  awaitable<Result<std::shared_ptr<Conn>>> DialWithConfig(std::string remoteAddr,
                                                          const client::DialConfig* conf) override {
    // The inner awaitable already has the right result type, so it is returned as it is, without a
    // coroutine of its own.
    return c_->DialConnWithConfig(std::move(remoteAddr), conf);
  }
  Status Listen(const std::optional<client::StringArray>& acceptAddrs) override { return c_->Listen(acceptAddrs); }
  awaitable<Result<std::shared_ptr<Conn>>> Accept() override { return c_->Accept(); }
  Result<std::shared_ptr<UDPConn>> ListenUDP() override {
    auto s = c_->ListenUDP();
    if (!s) return Fail(s.error());
    return AdaptUdpSession(*s);
  }
  std::optional<relaysession::PubAddrs> GetPubAddrs() const override { return c_->GetPubAddrs(); }
  void SetVeskNode(const relay::Node& node) override { c_->SetVeskNode(node); }
  Status SetConfig(const relaysession::Config& conf) override { return c_->SetConfig(conf); }
  awaitable<Status> RotateAll() override { return c_->RotateAll(); }

 private:
  // Set once in the constructor and dereferenced without a check by every method, so it must not
  // be null.
  std::shared_ptr<relaysession::VeskSessionClient> c_;
};

}  // namespace

// Builds the wallet first because the session client takes it as an argument; the first failure
// ends the construction and is returned unchanged. Both configurations are passed as bare pointers
// while conf keeps ownership of them.
Result<std::shared_ptr<RelaySessionClient>> NewRelaySessionClient(const client::Account& account,
                                                                   std::shared_ptr<client::MultiClient> mc,
                                                                   const Config& conf) {
  auto w = client::NewWallet(account, conf.WalletConfig.get());
  if (!w) return Fail(w.error());
  auto c = relaysession::VeskSessionClient::NewVeskSessionClient(account, std::move(mc), *w,
                                                                 conf.VeskSessionConfig.get());
  if (!c) return Fail(c.error());
  return std::shared_ptr<RelaySessionClient>(std::make_shared<veskClient>(*c));
}

}  // namespace karvel::tunnel
