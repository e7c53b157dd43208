// The program that carries a folder's precompiled test headers; it is never run.
int main()
{
    return 0;
}
