/*
 * Checks component ownership and removal notices through a log that the Recorder objects share.
 * Each one writes a line when it is destroyed and when it is told that another component goes, so
 * a test can compare the lines, and their order, after the objects are gone.
 */
#include "platform/vqComponent.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class Recorder : public TvqComponent {
 public:
  Recorder(TvqComponent* owner, std::vector<std::string>* log, std::string name)
      : TvqComponent(owner), log_(log) {
    SetName(std::move(name));
  }
  ~Recorder() override { log_->push_back("destroy " + Name()); }

 protected:
  void Notification(TvqComponent* component, TvqOperation operation) override {
    if (operation == TvqOperation::opRemove) {
      log_->push_back(Name() + " told " + component->Name() + " goes");
    }
  }

 private:
  // Not owned. The destructor writes to it, so the log must be declared before the recorders that
  // use it.
  std::vector<std::string>* log_;
};

}  // namespace

TEST(TvqComponent, OwnerDestroysItsComponents) {
  std::vector<std::string> log;
  auto* owner = new Recorder(nullptr, &log, "owner");
  new Recorder(owner, &log, "child");
  EXPECT_EQ(owner->ComponentCount(), 1);
  delete owner;
  // The owner's own destructor body logs first and its base then destroys the child, which puts
  // the child's line last.
  EXPECT_EQ(log.back(), "destroy child");
}

TEST(TvqComponent, FreeNotificationTellsTheWatcherAndStopsAfterRemoval) {
  std::vector<std::string> log;
  Recorder watcher(nullptr, &log, "watcher");
  {
    Recorder watched(nullptr, &log, "watched");
    watched.FreeNotification(&watcher);
  }
  EXPECT_NE(std::find(log.begin(), log.end(), "watcher told watched goes"), log.end());
  log.clear();
  {
    Recorder watched(nullptr, &log, "watched");
    watched.FreeNotification(&watcher);
    watched.RemoveFreeNotification(&watcher);
  }
  EXPECT_EQ(log, std::vector<std::string>{"destroy watched"});
}

TEST(TvqComponent, ChildDestroyedFirstLeavesItsOwner) {
  std::vector<std::string> log;
  Recorder owner(nullptr, &log, "owner");
  auto* child = new Recorder(&owner, &log, "child");
  delete child;
  // A child still listed here would be destroyed a second time with the owner.
  EXPECT_EQ(owner.ComponentCount(), 0);
}
