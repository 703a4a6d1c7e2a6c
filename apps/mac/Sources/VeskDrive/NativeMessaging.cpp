#include "JSONValue.hpp"
