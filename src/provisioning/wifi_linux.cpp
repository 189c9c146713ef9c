// Wi-Fi through NetworkManager's command-line client.
#include <string>
#include <vector>

#include "base/format.h"
#include "base/process.h"
#include "provisioning/session.h"

namespace provisioning {

base::Error ConfigureWiFi(const base::ContextPtr& ctx, const std::string& ssid, const std::string& password) {
  auto nmcli = base::LookPath("nmcli");
  if (!nmcli.ok()) return base::Error::New("未安装 NetworkManager nmcli");

  std::vector<std::string> argv{*nmcli};
  base::CommandOptions opts;
  // Without a password nothing is read from the terminal or the program's
  // own input: a prompt sees end of file.
  opts.stdinMode = base::ChildInput::kNull;
  opts.stdoutMode = base::ChildOutput::kCapture;
  opts.stderrMode = base::ChildOutput::kCapture;
  if (!password.empty()) {
    // --ask makes nmcli read the secret it needs from its standard input;
    // a command line can be read by every user of the machine.
    argv.emplace_back("--ask");
    opts.stdinMode = base::ChildInput::kText;
    opts.input = password + "\n";
  }
  for (const char* a : {"--wait", "45", "device", "wifi", "connect"}) argv.emplace_back(a);
  argv.push_back(ssid);

  std::string output;
  base::Error err = base::RunCommand(ctx, argv, opts, &output);
  if (err.ok()) return {};
  std::string text(base::TrimSpace(output));
  if (text.empty()) text = err.Text();
  // The run error stays the cause, so a caller can tell an ended context.
  return base::WithCause("nmcli: " + CompactMessage(text), err);
}

}  // namespace provisioning
