#pragma once
// Symbols of the engine libraries that other shared objects (the Python
// module, the test extension) must see as one.
#define ZK_API __attribute__((visibility("default")))
