#include <cstdio>

int main()
{
    std::puts("tarn-testserver: not built yet");
    return 0;
}
