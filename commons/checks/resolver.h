#pragma once
// Name resolution as the live checks use it: a host to the addresses it
// stands for, as numeric texts. Behind an interface so that the checks' tests
// answer from a script instead of the network.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace installer_commons::checks {

using ResolveResult = std::expected<std::vector<std::string>, std::string>;

class Resolver {
public:
    virtual ~Resolver() = default;
    // The addresses in the resolver's order, or the failure's text.
    virtual ResolveResult resolve(const std::string& host) const = 0;
};

// The system's resolver, asked on the calling thread. A bracketed IPv6
// literal is taken without its brackets; an unknown name is a failure with
// the resolver's own text.
class SystemResolver final : public Resolver {
public:
    ResolveResult resolve(const std::string& host) const override;
};

// The system's resolver under a time limit. An address literal is answered
// without asking anyone; an unknown name resolves to no address; a failure
// reads "failed to look up address information: …", or "timed out after …
// looking up the address of …" once the limit has passed.
class TimedSystemResolver final : public Resolver {
public:
    explicit TimedSystemResolver(std::chrono::milliseconds limit) : limit_(limit) {}
    ResolveResult resolve(const std::string& host) const override;

private:
    std::chrono::milliseconds limit_;
};

}  // namespace installer_commons::checks
