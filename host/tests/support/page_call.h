// A call of window main's built-in page made straight on a plug-in: the request as the
// router hands it over (caller and a responder that records the answer) and the built-in
// permission gate's verdict on it, over a test's home folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/command_request.h"
#include "runtime/permission_gate.h"

namespace orvel::testing {

inline const PageCaller kMainPage{"main", "app://localhost", "app://localhost/index.html", true};

struct CallAnswer {
  bool done = false;
  bool ok = false;
  std::string payload;  // JSON text, raw bytes or the error text
  bool bytes = false;
  nlohmann::json value() const { return nlohmann::json::parse(payload); }
};

// The built-in permission gate with `home` as the home folder.
inline std::shared_ptr<PermissionGate> BuiltinGate(const std::string& home) {
  auto gate = PermissionGate::CreateBuiltin({{"HOME", home}});
  EXPECT_TRUE(gate.ok());
  return gate.ok() ? *gate : nullptr;
}

struct PageCall {
  CommandRequest request;
  std::shared_ptr<CallAnswer> answer = std::make_shared<CallAnswer>();
  GateVerdict verdict;
};

// The call `name` with `args` and, when `bytes_arg` is set, a byte argument; the gate must
// allow it.
inline PageCall MakePageCall(const PermissionGate& gate, std::string name, nlohmann::json args,
                             std::string bytes_arg = "", std::string bytes = "",
                             const PageCaller& caller = kMainPage) {
  PageCall call;
  CommandRequest& r = call.request;
  r.name = std::move(name);
  r.args = std::move(args);
  r.bytes_arg = std::move(bytes_arg);
  r.bytes = std::move(bytes);
  r.caller = caller;
  r.responder = CommandResponder(r.name, [answer = call.answer](CommandResponder::Outcome o) {
    // A file answer is read to its end, as the page would.
    if (o.file) {
      char block[64 * 1024];
      while (true) {
        Result<std::size_t> n = o.file->read(block, sizeof block);
        EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().message);
        if (!n.ok() || *n == 0) break;
        o.payload.append(block, *n);
      }
      EXPECT_EQ(o.payload.size(), o.file->size()) << "the announced length";
    }
    *answer = {true, o.ok, std::move(o.payload), o.bytes};
  });
  call.verdict = gate.check(r.caller, r.name);
  EXPECT_TRUE(call.verdict.allowed) << r.name;
  return call;
}

}  // namespace orvel::testing
