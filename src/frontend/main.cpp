// Entry point placeholder; the command line lands with the front end.
int main() { return 0; }
