// A C# host without the package: the README's own declaration of SaveFile,
// which finds the library under Mono through Host.exe.config's dllmap.
//
//   mono declared_host.exe FOLDER
using System;
using System.Runtime.InteropServices;

static class DeclaredHost
{
    [DllImport("taskdrop", EntryPoint = "SaveFile", ExactSpelling = true,
               CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi)]
    static extern int SaveFile(int Field1, string Field2, string Field3,
                               double Field4, double Field5, double Field6,
                               double Field7, int Field8, string Folder, string Field9);

    static int Main(string[] args)
    {
        int r = SaveFile(42, "alpha", "beta", 1.5, -0.000001, 1.015625, 0.0625,
                         int.MinValue, args[0], "note");
        Console.WriteLine("SaveFile returned " + r);
        return r == 0 ? 0 : 1;
    }
}
