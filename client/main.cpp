// pulseboard: the agents' command-line client.
#include <curl/curl.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "client/cli.h"

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int code = pbclient::Main(args);
  curl_global_cleanup();
  if (code < 0) {
    // The wrapped command died of a signal: so does the client, for whoever waits on it; without
    // a core file of its own.
    const int sig = -code;
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    signal(sig, SIG_DFL);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, sig);
    sigprocmask(SIG_UNBLOCK, &s, nullptr);
    raise(sig);
    return 128 + sig;
  }
  return code;
}
