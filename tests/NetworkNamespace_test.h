// Every end-to-end test process runs in a network namespace of its own, with
// only a loopback interface: the services it starts bind the discovery port
// and their HTTP ports there, whatever else runs on the machine (another
// instance of the service, the tests of another checkout). The tests run as
// root. The namespace is entered once, before the first test (see
// NetworkNamespace_test.cpp).
#pragma once

#include <functional>

namespace twp::e2e {

// Runs `fn` on a thread that is back in the network namespace the process
// started in (outside the test's own).
void OutsideTestNamespace(const std::function<void()>& fn);

}  // namespace twp::e2e
