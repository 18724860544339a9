# Block spool commands next to SQLite storing the same record durably.
find_package(SQLite3 REQUIRED)
kelvane_bench(spool_bench SOURCES spool_bench.cpp LIBS kelvane_commands SQLite::SQLite3)
