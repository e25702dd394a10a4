#include <cstdio>

int main()
{
    std::puts("tarn: not built yet");
    return 0;
}
