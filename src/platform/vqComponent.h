#pragma once

#include <string>
#include <vector>

#include "platform/vqObject.h"

class TvqComponent;

enum class TvqOperation { opInsert, opRemove };

// A component: it may have an owner, which destroys it with itself, and it tells the
// components that asked for free notification when it goes. Not thread safe: components
// are put together and taken apart by one thread.
class TvqComponent : public TvqObject {
 public:
  explicit TvqComponent(TvqComponent* owner);
  TvqComponent(const TvqComponent&) = delete;
  TvqComponent& operator=(const TvqComponent&) = delete;
  ~TvqComponent() override;

  TvqComponent* Owner() const { return owner_; }
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TvqComponent* Components(int index) const { return components_.at(static_cast<size_t>(index)); }

  // AComponent gets Notification(this, opRemove) when this component is destroyed,
  // and this one gets it when AComponent is. Pairs are removed with RemoveFreeNotification.
  void FreeNotification(TvqComponent* component);
  void RemoveFreeNotification(TvqComponent* component);

 protected:
  // Told when an owned component arrives or goes, and when a component this one asked
  // to watch is destroyed.
  virtual void Notification(TvqComponent* component, TvqOperation operation);
  // Tells the watchers now that this component goes, and forgets them. The destructor does it
  // too; a component whose watchers may still be using it on other threads calls it first
  // thing in its own destructor, while its members are whole.
  void SendFreeNotifications();

 private:
  void InsertComponent(TvqComponent* component);
  void RemoveComponent(TvqComponent* component);

  TvqComponent* owner_ = nullptr;
  std::string name_;
  std::vector<TvqComponent*> components_;    // owned
  std::vector<TvqComponent*> freeNotifies_;  // borrowed, both ways
};
