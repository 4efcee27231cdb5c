#pragma once

#include "platform/vqObject.h"

// The base of every configurable algorithm object (digests, MACs). Such objects own
// provider resources, so they are not copied.
class TvqConfigObject : public TvqObject {
 public:
  TvqConfigObject() = default;
  TvqConfigObject(const TvqConfigObject&) = delete;
  TvqConfigObject& operator=(const TvqConfigObject&) = delete;
};
