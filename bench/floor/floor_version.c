/* The least a program can do: start, print a line, exit. */
#include <stdio.h>

int main(void) {
  puts("lumo 0.0.0");
  return 0;
}
