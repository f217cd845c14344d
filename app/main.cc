/*
 * Entry point: runs runVeltrisko on the process arguments with a default third argument.
 */
#include "app/app.h"

int main(int argc, char** argv) { return veltrisko::runVeltrisko(argc, argv, {}); }
