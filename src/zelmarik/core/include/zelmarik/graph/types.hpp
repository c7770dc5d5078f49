#pragma once
// The graph authoring records in one include.
#include <zelmarik/graph/cancel.hpp>
#include <zelmarik/graph/context.hpp>
#include <zelmarik/graph/node.hpp>
#include <zelmarik/graph/state.hpp>
#include <zelmarik/graph/store.hpp>
#include <zelmarik/graph/values.hpp>
