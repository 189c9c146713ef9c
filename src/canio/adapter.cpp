#include "canio/adapter.h"

namespace canio {
namespace {

class Live final : public rawAdapter {
 public:
  TPCANStatus FilterMessages(TPCANHandle ch, uint32_t from, uint32_t to, uint8_t mode) override {
    return raw::FilterMessages(ch, from, to, mode);
  }
  TPCANStatus GetErrorText(TPCANStatus status, uint16_t language, std::string* text) override {
    return raw::GetErrorText(status, language, text);
  }
  TPCANStatus GetStatus(TPCANHandle ch) override { return raw::GetStatus(ch); }
  TPCANStatus GetValue(TPCANHandle ch, uint8_t p, void* b, uint32_t n) override { return raw::GetValue(ch, p, b, n); }
  TPCANStatus Initialize(TPCANHandle ch, uint16_t bitrate) override { return raw::Initialize(ch, bitrate); }
  TPCANStatus InitializeFD(TPCANHandle ch, const std::string& b) override { return raw::InitializeFD(ch, b); }
  TPCANStatus Read(TPCANHandle ch, TPCANMsg* m, TPCANTimestamp* ts) override { return raw::Read(ch, m, ts); }
  TPCANStatus ReadFD(TPCANHandle ch, TPCANMsgFD* m, uint64_t* ts) override { return raw::ReadFD(ch, m, ts); }
  TPCANStatus Reset(TPCANHandle ch) override { return raw::Reset(ch); }
  TPCANStatus SetValue(TPCANHandle ch, uint8_t p, const void* b, uint32_t n) override {
    return raw::SetValue(ch, p, b, n);
  }
  TPCANStatus Uninitialize(TPCANHandle ch) override { return raw::Uninitialize(ch); }
  TPCANStatus Write(TPCANHandle ch, const TPCANMsg* m) override { return raw::Write(ch, m); }
  TPCANStatus WriteFD(TPCANHandle ch, const TPCANMsgFD* m) override { return raw::WriteFD(ch, m); }
  int ReadableFd(TPCANHandle ch) override { return raw::ChannelFd(ch); }
};

}  // namespace

std::shared_ptr<rawAdapter> liveAdapter() {
  static const std::shared_ptr<rawAdapter> a = std::make_shared<Live>();
  return a;
}

}  // namespace canio
