#include "app/run.hpp"

int main() { merivane::run(); }
