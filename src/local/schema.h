// The tables of the local database and the one migration mechanism.
#pragma once

#include <string_view>

#include "base/error.h"
#include "local/database.h"

namespace tarvo::local {

// Creates whatever is missing, then closes runs left running by a previous
// process. Safe to run at every start.
Status create_schema(Conn& conn);

// Adds the column unless the table already has one of that name. The names
// and the definition are the program's own, never outside input.
Status addColumn(Conn& conn, std::string_view table, std::string_view column, std::string_view definition);

// Brings a database of any earlier layout up to date.
Status migrate(Conn& conn);

}  // namespace tarvo::local
