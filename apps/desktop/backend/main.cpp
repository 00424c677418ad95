/*
 * Hands the page assets to run and returns its exit status.
 */
#include "apps/desktop/backend/lib.hpp"

extern const brisel::shell::AssetTable kPageAssets;

int main() { return brisel::desktop::run(kPageAssets); }
