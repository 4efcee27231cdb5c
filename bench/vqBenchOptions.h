#pragma once

#include <string>

// A benchmark program's options from its "--name value" pairs: each is handed in order to
// set(options, name, value), which returns false for a name it does not know. An unknown name
// or one left without its value goes to fail(why), which does not return.
template <typename Options, typename Set, typename Fail>
Options ReadOptions(int argc, char** argv, Set set, Fail fail) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) {
      fail("option " + name + " needs a value");
    }
    if (!set(options, name, std::string(argv[++i]))) {
      fail("unknown option " + name);
    }
  }
  return options;
}
