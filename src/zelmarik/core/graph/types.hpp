#pragma once
// The graph authoring records in one include.
#include <zelmarik/core/graph/cancel.hpp>
#include <zelmarik/core/graph/context.hpp>
#include <zelmarik/core/graph/node.hpp>
#include <zelmarik/core/graph/state.hpp>
#include <zelmarik/core/graph/store.hpp>
#include <zelmarik/core/graph/values.hpp>
