// A monitor under the virtual key, which confirms every operation at once, for the benchmarks that
// go through the whole key path.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "tests/support/e2e_support.h"

namespace bench {

// Starts it with `env` added to its processes' environment and points this process's clients at
// it; null, with the reason on stderr, when it does not start.
inline std::unique_ptr<vokt::e2e::MonitorUnderKey> startConfirmingKey(
    std::map<std::string, std::string> env = {}) {
    vokt::e2e::MonitorOptions options;
    options.keyOptions = {"--auto-confirm", "0"};
    options.env = std::move(env);
    auto underKey = std::make_unique<vokt::e2e::MonitorUnderKey>(options);
    if (!underKey->ready()) {
        std::fprintf(stderr, "monitor did not start: %s\n", underKey->error().c_str());
        return nullptr;
    }
    for (const auto& [name, value] : underKey->clientEnv()) {
        setenv(name.c_str(), value.c_str(), 1);
    }
    return underKey;
}

}  // namespace bench
