// Component blueprints: where one component of one of the maker's products can be found on a machine,
// as a program code, a component code and component locators in search order. The blueprint registry
// holds the blueprints of one product for the whole process; its product index selects the program code
// the version service is asked about.
//
// Thread safety: a blueprint is used by one thread at a time. The registry guards its list with its own
// lock; GetBlueprintRegistry may be called from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "Installer/Source/Product/Components/ComponentLocator.h"
#include "Installer/Source/Product/Version/Version.h"

namespace Kestrune::Installer::Version {

class ComponentBlueprint {
 public:
  // Keeps every given locator that is present and active, in the order given.
  ComponentBlueprint(const FourCharCode& program, const FourCharCode& component,
                     std::unique_ptr<ComponentLocator> first = nullptr,
                     std::unique_ptr<ComponentLocator> second = nullptr,
                     std::unique_ptr<ComponentLocator> third = nullptr);
  // Both codes and a clone of every locator.
  ComponentBlueprint(const ComponentBlueprint& other);
  ComponentBlueprint& operator=(const ComponentBlueprint&) = delete;
  virtual ~ComponentBlueprint() = default;

  // Copies both codes and appends clones of the other's locators to those already held.
  void AssignFrom(const ComponentBlueprint& other);
  // Add the locator when it is present and active; true when it was kept (an inactive one is dropped).
  bool AddAtBack(std::unique_ptr<ComponentLocator> locator);
  bool AddAtFront(std::unique_ptr<ComponentLocator> locator);

  const FourCharCode& Program() const { return program_; }
  const FourCharCode& Component() const { return component_; }
  const std::deque<std::unique_ptr<ComponentLocator>>& Locators() const { return locators_; }

 private:
  FourCharCode program_;
  FourCharCode component_;
  std::deque<std::unique_ptr<ComponentLocator>> locators_;
};

using ComponentBlueprints = std::vector<std::unique_ptr<ComponentBlueprint>>;

// Product indexes: the game, the maker's other game, and the other game with its test folders.
constexpr int GameProduct = 0;
constexpr int OtherGameProduct = 1;
constexpr int OtherGameTestProduct = 2;

// The program code of the version-service request: "Ryn", "Q2", "Q2", then empty.
FourCharCode GetProductProgramCode(int productIndex);

// The game's blueprints (35): per product code "Ryn", "RynT", "RynB" a "Game" blueprint and one per
// locale, then ("Tool", "Win") and ("Vdrk", "Win").
void BuildGameBlueprints(ComponentBlueprints* blueprints);
// The other game's blueprints; those of its build folder only when an installed build is found.
void BuildOtherGameBlueprints(int productIndex, ComponentBlueprints* blueprints);

class BlueprintRegistry {
 public:
  // Fills the list with the product's blueprints (none for an index outside 0 to 2).
  explicit BlueprintRegistry(int productIndex);
  BlueprintRegistry(const BlueprintRegistry&) = delete;
  BlueprintRegistry& operator=(const BlueprintRegistry&) = delete;

  void Add(std::unique_ptr<ComponentBlueprint> blueprint);
  int ProductIndex() const { return productIndex_; }
  // Copies of the blueprints held, in order.
  std::vector<ComponentBlueprint> Blueprints() const;
  std::size_t Size() const;

 private:
  mutable std::recursive_mutex lock_;
  int productIndex_;
  ComponentBlueprints blueprints_;
};

// The process-wide registry: made on the first call with a valid product index (0 to 2), then the same
// registry whatever index later calls give. Null for an invalid first index; a later call tries again.
BlueprintRegistry* GetBlueprintRegistry(int productIndex);

}  // namespace Kestrune::Installer::Version
