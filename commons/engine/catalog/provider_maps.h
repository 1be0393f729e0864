#pragma once
// Provider id to provider, ordered by id: the maps a run keeps in its context
// while the module deployment reads them.

#include <map>
#include <memory>
#include <string>

namespace installer_commons::engine::catalog {

class ValueProvider;
class SecretProvider;
class InstallEvaluations;

// The context is the providers' only owner; they are held through shared_ptr
// only so that the context need not know their types.
using ValueProviders = std::map<std::string, std::shared_ptr<ValueProvider>>;
using SecretProviders = std::map<std::string, std::shared_ptr<SecretProvider>>;

}  // namespace installer_commons::engine::catalog
