#include "canio/slcan.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "base/duration.h"
#include "base/files.h"
#include "base/format.h"
#include "base/thread_annotations.h"

namespace canio {
namespace {

constexpr char kCR = '\r';
constexpr char kBEL = 0x07;
constexpr char kRecordEnds[] = {kCR, kBEL, 0};
constexpr size_t kReadChunk = 256;
// Short enough that a read finding no more bytes hands the reader back to its
// sleep on the port at once, long enough to gather the rest of a record in
// flight.
constexpr auto kIdleReadTimeout = std::chrono::milliseconds(1);
constexpr auto kCommandAnswerTimeout = std::chrono::milliseconds(500);
constexpr auto kCloseAnswerTimeout = std::chrono::milliseconds(50);
constexpr int kWriteWaitMillis = 1000;

const base::Error errShortWrite = base::Error::New("short write");
const base::Error errPortClosed = base::Error::New("serial port is closed");

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseHex(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d = hexVal(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

bool allHex(std::string_view s) {
  for (char c : s) {
    if (hexVal(c) < 0) return false;
  }
  return true;
}

// ---- termios port ----

speed_t baudConstant(int baud) {
  switch (baud) {
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 500000:
      return B500000;
    case 576000:
      return B576000;
    case 921600:
      return B921600;
    case 1000000:
      return B1000000;
    case 1500000:
      return B1500000;
    case 2000000:
      return B2000000;
    case 3000000:
      return B3000000;
    case 4000000:
      return B4000000;
    default:
      return 0;
  }
}

class TermiosPort final : public SerialPort {
 public:
  TermiosPort(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~TermiosPort() override { Close().Ignore(); }

  base::Error Close() override {
    std::unique_lock lock(mu_);  // waits for a read in progress (at most its timeout)
    if (fd_ < 0) return base::Error();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return base::ErrnoError("close", name_, errno);
    return base::Error();
  }

  int Descriptor() override {
    std::shared_lock lock(mu_);
    return fd_;
  }

  base::Result<size_t> Read(uint8_t* buf, size_t n) override {
    std::shared_lock lock(mu_);
    if (fd_ < 0) return errPortClosed;
    pollfd p{fd_, POLLIN, 0};
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout_.load()).count());
    int r = ::poll(&p, 1, ms);
    if (r < 0) {
      if (errno == EINTR) return size_t{0};
      return base::ErrnoError("read", name_, errno);
    }
    if (r == 0) return size_t{0};
    ssize_t got = ::read(fd_, buf, n);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) return size_t{0};
      return base::ErrnoError("read", name_, errno);
    }
    if (got == 0 && (p.revents & (POLLHUP | POLLERR))) {
      return base::ErrnoError("read", name_, EIO);
    }
    return static_cast<size_t>(got);
  }

  base::Error ResetInputBuffer() override { return flush(TCIFLUSH); }
  base::Error ResetOutputBuffer() override { return flush(TCOFLUSH); }

  base::Error SetReadTimeout(base::Duration d) override {
    timeout_.store(d);
    return base::Error();
  }

  base::Result<size_t> Write(const uint8_t* buf, size_t n) override {
    std::shared_lock lock(mu_);
    if (fd_ < 0) return errPortClosed;
    for (;;) {
      ssize_t w = ::write(fd_, buf, n);
      if (w >= 0) return static_cast<size_t>(w);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return base::ErrnoError("write", name_, errno);
      // The output buffer is full: give the adapter a bounded time to take it.
      pollfd p{fd_, POLLOUT, 0};
      int r = ::poll(&p, 1, kWriteWaitMillis);
      if (r == 0) return base::ErrnoError("write", name_, EAGAIN);
      if (r < 0 && errno != EINTR) return base::ErrnoError("write", name_, errno);
    }
  }

 private:
  base::Error flush(int which) {
    std::shared_lock lock(mu_);
    if (fd_ < 0) return errPortClosed;
    if (::tcflush(fd_, which) != 0) return base::ErrnoError("tcflush", name_, errno);
    return base::Error();
  }

  std::shared_mutex mu_;  // shared: read, write, flush; exclusive: close
  int fd_;
  const std::string name_;
  std::atomic<base::Duration> timeout_{kIdleReadTimeout};
};

// ---- backend ----

base::Error writeFull(SerialPort& port, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    auto r = port.Write(reinterpret_cast<const uint8_t*>(data.data()) + done, data.size() - done);
    if (!r.ok()) return r.error();
    if (*r == 0 || *r > data.size() - done) return errShortWrite;
    done += *r;
  }
  return base::Error();
}

class slcanBackend final : public Backend {
 public:
  slcanBackend(std::unique_ptr<SerialPort> port, std::string name)
      : port_(std::move(port)), portName_(std::move(name)) {}

  base::Error send(const Frame& frame) override {
    ASSIGN_OR_RETURN(std::string rec, encodeSLCANFrame(frame));
    base::MutexLock lock(writeMu_);
    if (closed_.load()) return ErrBusClosed;
    if (auto err = writeFull(*port_, rec); !err.ok()) return base::Errorf("write SLCAN port %q: %w", portName_, err);
    return base::Error();
  }

  base::Result<Frame> readFrame() override {
    base::MutexLock lock(readMu_);
    for (;;) {
      // A record ends at a carriage return, or at BEL, with which the
      // adapter refuses something (a command, or a frame it could not send).
      if (auto pos = rxBuf_.find_first_of(kRecordEnds); pos != std::string::npos) {
        const bool refusal = rxBuf_[pos] == kBEL;
        std::string rec = rxBuf_.substr(0, pos);
        rxBuf_.erase(0, pos + 1);
        if (refusal) return base::Errorf("read SLCAN port %q: %w", portName_, ErrSLCANRefused);
        std::string_view trimmed = base::TrimSpace(rec);
        // A bare carriage return acknowledges a command; "z" and "Z"
        // acknowledge a transmitted standard or extended frame.
        if (trimmed.empty() || trimmed == "z" || trimmed == "Z") continue;
        auto f = parseSLCANFrame(trimmed);
        if (!f.ok()) return base::Errorf("read SLCAN port %q: %w", portName_, f.error());
        f->ReceivedAt = std::chrono::system_clock::now();
        f->TimestampMicros = 0;
        return f;
      }
      if (rxBuf_.size() > kMaxSLCANRecord) {
        rxBuf_.clear();
        return base::Errorf("read SLCAN port %q: record exceeds %d bytes: %w", portName_, kMaxSLCANRecord,
                            ErrMalformedSLCAN);
      }
      uint8_t buf[kReadChunk];
      auto r = port_->Read(buf, sizeof buf);
      if (!r.ok()) {
        if (closed_.load()) return errInternalQueueEmpty;
        return base::Errorf("read SLCAN port %q: %w", portName_, r.error());
      }
      if (*r == 0) return errInternalQueueEmpty;
      rxBuf_.append(reinterpret_cast<const char*>(buf), *r);
    }
  }

  int readableFd() override { return port_->Descriptor(); }

  base::Error reset() override {
    base::MutexLock lock(writeMu_);
    if (closed_.load()) return ErrBusClosed;
    if (auto err = writeFull(*port_, "C\rO\r"); !err.ok())
      return base::Errorf("reset SLCAN port %q: %w", portName_, err);
    return base::Error();
  }

  base::Error close() override {
    base::Error result;
    std::call_once(closeOnce_, [&] {
      base::MutexLock lock(writeMu_);
      closed_.store(true);
      base::Error chErr, portErr;
      if (auto err = writeFull(*port_, "C\r"); !err.ok())
        chErr = base::Errorf("close SLCAN channel %q: %w", portName_, err);
      if (auto err = port_->Close(); !err.ok()) portErr = base::Errorf("close SLCAN port %q: %w", portName_, err);
      if (!chErr.ok() && !portErr.ok()) {
        result = base::Join({chErr, portErr});
      } else {
        result = !chErr.ok() ? chErr : portErr;
      }
    });
    return result;
  }

 private:
  // The port is thread-safe itself; the locks keep records whole.
  const std::unique_ptr<SerialPort> port_;
  const std::string portName_;
  base::Mutex writeMu_;  // a record (or command) goes out whole; close waits for it
  base::Mutex readMu_;
  std::once_flag closeOnce_;
  std::atomic<bool> closed_{false};
  std::string rxBuf_ GUARDED_BY(readMu_);
};

// Waits for the adapter's answer to a command: a carriage return accepts it,
// BEL refuses it.
base::Error awaitAnswer(SerialPort& port, base::Duration limit) {
  auto deadline = base::Clock::now() + limit;
  while (base::Clock::now() < deadline) {
    uint8_t buf[64];
    auto r = port.Read(buf, sizeof buf);
    if (!r.ok()) return r.error();
    for (size_t i = 0; i < *r; ++i) {
      if (buf[i] == kCR) return base::Error();
      if (buf[i] == kBEL) return base::Error::New("adapter refused the command");
    }
  }
  return base::Errorf("no answer within %v", base::FormatDuration(limit));
}

std::string slcanNominalCommand(TPCANBaudrate code) {
  switch (code) {
    case 0x672F:
      return "S0";  // 10 kbit/s
    case 0x532F:
      return "S1";  // 20 kbit/s
    case 0x472F:
      return "S2";  // 50 kbit/s
    case 0x432F:
      return "S3";  // 100 kbit/s
    case 0x031C:
      return "S4";  // 125 kbit/s
    case 0x011C:
      return "S5";  // 250 kbit/s
    case 0x001C:
      return "S6";  // 500 kbit/s
    case 0x0016:
      return "S7";  // 800 kbit/s
    case 0x0014:
      return "S8";  // 1 Mbit/s
    default:
      return "";
  }
}

std::string slcanDataCommand(int bps) {
  switch (bps) {
    case 1000000:
      return "Y1";
    case 2000000:
      return "Y2";
    case 4000000:
      return "Y4";
    case 5000000:
      return "Y5";
    case 8000000:
      return "Y8";
    default:
      return "";
  }
}

base::Result<BusPtr> openSLCAN(const std::string& portName, bool fd, Options options) {
  Options cfg = resolveOptions(options);
  if (cfg.receiveMode == ReceiveEvent) return ErrNotSupported;
  ASSIGN_OR_RETURN(auto commands, slcanOpenCommands(cfg, fd));
  auto opened = OpenSerialPort(portName, cfg.slcan.serialBaud);
  if (!opened.ok()) return base::Errorf("open SLCAN port %q: %w", portName, opened.error());
  std::unique_ptr<SerialPort> port = std::move(opened).value();
  auto fail = [&](base::Error err) -> base::Error {
    port->Close().Ignore();
    return err;
  };
  if (auto err = port->SetReadTimeout(kIdleReadTimeout); !err.ok())
    return fail(base::Errorf("open SLCAN port %q: %w", portName, err));
  if (auto err = port->ResetInputBuffer(); !err.ok())
    return fail(base::Errorf("open SLCAN port %q: %w", portName, err));
  if (auto err = port->ResetOutputBuffer(); !err.ok())
    return fail(base::Errorf("open SLCAN port %q: %w", portName, err));
  // A previous user may have left the channel open, and an adapter refuses
  // configuration while it is; its answer to this close does not matter.
  if (auto err = writeFull(*port, "C\r"); !err.ok())
    return fail(base::Errorf("write SLCAN port %q: %w", portName, err));
  awaitAnswer(*port, kCloseAnswerTimeout).Ignore();
  if (auto err = port->ResetInputBuffer(); !err.ok())
    return fail(base::Errorf("open SLCAN port %q: %w", portName, err));
  for (const auto& cmd : commands) {
    if (auto err = writeFull(*port, cmd + kCR); !err.ok())
      return fail(base::Errorf("write SLCAN port %q: %w", portName, err));
    if (auto err = awaitAnswer(*port, kCommandAnswerTimeout); !err.ok()) {
      return fail(base::Errorf("SLCAN command %q on port %q: %w", cmd, portName, err));
    }
  }
  return OpenBackend(newSLCANBackend(std::move(port), portName), 0, fd, std::move(options));
}

}  // namespace

base::Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& name, int baud) {
  speed_t speed = baudConstant(baud);
  if (speed == 0) return base::Errorf("unsupported serial baud rate %d", baud);
  int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open", name, errno);
  termios t{};
  if (::tcgetattr(fd, &t) != 0) {
    int e = errno;
    ::close(fd);
    return base::ErrnoError("tcgetattr", name, e);
  }
  ::cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~(CSTOPB | CRTSCTS);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  ::cfsetispeed(&t, speed);
  ::cfsetospeed(&t, speed);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    int e = errno;
    ::close(fd);
    return base::ErrnoError("tcsetattr", name, e);
  }
  return std::unique_ptr<SerialPort>(std::make_unique<TermiosPort>(fd, name));
}

base::Result<std::string> encodeSLCANFrame(const Frame& f) {
  if (f.Has(FlagESI)) return ErrSLCANCannotEncodeESI;
  const bool fd = f.Has(FlagFD);
  const bool remote = f.Has(FlagRemote);
  const bool ext = f.Has(FlagExtended);
  if (fd && remote) return ErrRemoteOnFD;
  if (f.ID > (ext ? kMaxExtendedID : kMaxStandardID)) return ErrIDOutOfRange;
  uint8_t lenDigit;
  if (fd) {
    auto dlc = dataLenToDLC(f.Data.size());
    if (!dlc) return ErrInvalidFDLength;
    lenDigit = *dlc;
  } else {
    if (f.Data.size() > 8) return ErrDataTooLong;
    lenDigit = static_cast<uint8_t>(f.Data.size());
  }
  char letter = fd ? (f.Has(FlagBRS) ? 'b' : 'd') : (remote ? 'r' : 't');
  if (ext) letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(1 + 8 + 1 + 2 * f.Data.size() + 1);
  out += letter;
  int idDigits = ext ? 8 : 3;
  for (int i = idDigits - 1; i >= 0; --i) out += kHex[(f.ID >> (4 * i)) & 0xF];
  out += kHex[lenDigit];
  if (!remote) {
    for (uint8_t b : f.Data) {
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  out += kCR;
  return out;
}

base::Result<Frame> parseSLCANFrame(std::string_view rec) {
  if (rec.size() < 5) return ErrMalformedSLCAN;
  FrameFlags flags = 0;
  bool fdLetter = false;
  bool remote = false;
  switch (rec[0]) {
    case 't':
      break;
    case 'T':
      flags = FlagExtended;
      break;
    case 'r':
      flags = FlagRemote;
      remote = true;
      break;
    case 'R':
      flags = FlagRemote | FlagExtended;
      remote = true;
      break;
    case 'd':
      flags = FlagFD;
      fdLetter = true;
      break;
    case 'D':
      flags = FlagFD | FlagExtended;
      fdLetter = true;
      break;
    case 'b':
      flags = FlagFD | FlagBRS;
      fdLetter = true;
      break;
    case 'B':
      flags = FlagFD | FlagBRS | FlagExtended;
      fdLetter = true;
      break;
    default:
      return ErrMalformedSLCAN;
  }
  const bool ext = (flags & FlagExtended) != 0;
  const size_t idDigits = ext ? 8 : 3;
  if (rec.size() < idDigits + 2) return ErrMalformedSLCAN;
  uint64_t id;
  if (!parseHex(rec.substr(1, idDigits), &id)) return base::Errorf("invalid SLCAN identifier: %w", ErrMalformedSLCAN);
  if (id > (ext ? kMaxExtendedID : kMaxStandardID)) {
    return base::Errorf("SLCAN identifier out of range: %w", ErrMalformedSLCAN);
  }
  int dlc = hexVal(rec[1 + idDigits]);
  if (dlc < 0) return base::Errorf("invalid SLCAN DLC: %w", ErrMalformedSLCAN);
  size_t len;
  if (fdLetter) {
    len = *dlcToDataLen(static_cast<uint8_t>(dlc));
  } else {
    if (dlc > 8) return base::Errorf("classical SLCAN DLC exceeds 8: %w", ErrMalformedSLCAN);
    len = static_cast<size_t>(dlc);
  }
  std::string_view data = rec.substr(idDigits + 2);
  Frame f;
  f.ID = static_cast<uint32_t>(id);
  f.Flags = flags;
  if (remote) {
    if (!data.empty() && data.size() != 2 * len) {
      return base::Errorf("remote SLCAN placeholder length is %d, want 0 or %d: %w", data.size(), 2 * len,
                          ErrMalformedSLCAN);
    }
    if (!allHex(data)) return base::Errorf("invalid remote SLCAN placeholder: %w", ErrMalformedSLCAN);
    f.Data.assign(len, 0);
    return f;
  }
  if (data.size() != 2 * len) {
    return base::Errorf("SLCAN payload length is %d, want %d: %w", data.size(), 2 * len, ErrMalformedSLCAN);
  }
  if (!allHex(data)) return base::Errorf("invalid SLCAN payload: %w", ErrMalformedSLCAN);
  f.Data.resize(len);
  for (size_t i = 0; i < len; ++i) {
    f.Data[i] = static_cast<uint8_t>((hexVal(data[2 * i]) << 4) | hexVal(data[2 * i + 1]));
  }
  return f;
}

std::unique_ptr<Backend> newSLCANBackend(std::unique_ptr<SerialPort> port, std::string portName) {
  return std::make_unique<slcanBackend>(std::move(port), std::move(portName));
}

base::Result<std::vector<std::string>> slcanOpenCommands(const Options& cfg, bool fd) {
  std::vector<std::string> cmds;
  std::string nominal = slcanNominalCommand(cfg.bitrate);
  if (nominal.empty())
    return base::Errorf("SLCAN: no adapter command for bit-rate code 0x%04X: %w", cfg.bitrate,
                        ErrInvalidParameterValue);
  cmds.push_back(nominal);
  if (fd) {
    std::string data = slcanDataCommand(cfg.slcan.dataBitrate);
    if (data.empty())
      return base::Errorf("SLCAN: no adapter command for data bit rate %d: %w", cfg.slcan.dataBitrate,
                          ErrInvalidParameterValue);
    cmds.push_back(data);
  }
  cmds.emplace_back(cfg.slcan.silent ? "M1" : "M0");
  cmds.emplace_back(cfg.slcan.autoRetransmit ? "A1" : "A0");
  cmds.emplace_back("O");
  return cmds;
}

base::Result<BusPtr> OpenSLCAN(const std::string& portName, Options options) {
  return openSLCAN(portName, false, std::move(options));
}

base::Result<BusPtr> OpenSLCANFD(const std::string& portName, Options options) {
  return openSLCAN(portName, true, std::move(options));
}

}  // namespace canio
