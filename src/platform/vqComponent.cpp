/*
 * Keeps the ownership tree and the mutual watch lists of components. Construction enters a
 * component in its owner's list; destruction tells the watchers, deletes the owned children, then
 * leaves the owner.
 */
#include "platform/vqComponent.h"

#include <algorithm>

TvqComponent::TvqComponent(TvqComponent* owner) {
  if (owner) {
    owner->InsertComponent(this);
  }
}

TvqComponent::~TvqComponent() {
  SendFreeNotifications();
  while (!components_.empty()) {
    // Newest first; the list is read afresh each time, since the child's destructor shortens it.
    TvqComponent* child = components_.back();
    delete child;  // its destructor removes it from components_
  }
  if (owner_) {
    owner_->RemoveComponent(this);
  }
}

void TvqComponent::SendFreeNotifications() {
  // Each watcher forgets this component before it is gone.
  while (!freeNotifies_.empty()) {
    TvqComponent* other = freeNotifies_.back();
    freeNotifies_.pop_back();
    // Both sides of the pair are dropped before the call, so neither keeps a pointer to a
    // component that is gone.
    std::erase(other->freeNotifies_, this);
    other->Notification(this, TvqOperation::opRemove);
  }
}

void TvqComponent::FreeNotification(TvqComponent* component) {
  if (!component || component == this) {
    return;
  }
  if (std::find(freeNotifies_.begin(), freeNotifies_.end(), component) == freeNotifies_.end()) {
    freeNotifies_.push_back(component);
    component->freeNotifies_.push_back(this);
  }
}

void TvqComponent::RemoveFreeNotification(TvqComponent* component) {
  if (!component) {
    return;
  }
  std::erase(freeNotifies_, component);
  std::erase(component->freeNotifies_, this);
}

void TvqComponent::Notification(TvqComponent*, TvqOperation) {}

void TvqComponent::InsertComponent(TvqComponent* component) {
  components_.push_back(component);
  component->owner_ = this;
  // When reached from the constructor, component is still only a TvqComponent; its derived part
  // does not exist yet.
  Notification(component, TvqOperation::opInsert);
}

void TvqComponent::RemoveComponent(TvqComponent* component) {
  std::erase(components_, component);
  component->owner_ = nullptr;
  Notification(component, TvqOperation::opRemove);
}
