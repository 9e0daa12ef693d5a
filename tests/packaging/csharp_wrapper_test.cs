// The Taskdrop wrapper as a .NET host uses it: a text holding NUL is refused
// with ArgumentException naming it, and nothing is written; then the example
// task is handed over.
//
//   mono csharp_wrapper_test.exe FOLDER     (FOLDER: existing and empty)
using System;
using System.IO;
using Taskdrop;

static class WrapperTest
{
    static int Main(string[] args)
    {
        string folder = args[0];
        string[] names = { "field2", "field3", "folder", "field9" };
        string[] bad = { "a\0b", "\0", "ab\0" };
        int failures = 0;
        foreach (string name in names)
        {
            foreach (string value in bad)
            {
                string[] texts = { "a", "b", folder, "z" };
                texts[Array.IndexOf(names, name)] = value;
                try
                {
                    TaskDrop.SaveFile(7, texts[0], texts[1], 0.5, 0, 0, 0, -1, texts[2], texts[3]);
                    Console.WriteLine("FAILED: a NUL in " + name + " was passed on");
                    failures++;
                }
                catch (ArgumentException e)
                {
                    if (e.ParamName != name)
                    {
                        Console.WriteLine("FAILED: a NUL in " + name + " named " + e.ParamName);
                        failures++;
                    }
                }
                if (Directory.GetFileSystemEntries(folder).Length != 0)
                {
                    Console.WriteLine("FAILED: a NUL in " + name + " wrote a file");
                    return 1;
                }
            }
        }
        string missing = Path.Combine(folder, "missing");
        SaveResult failed = TaskDrop.SaveFile(1, null, "", 0, 0, 0, 0, 0, missing, null);
        if (failed != SaveResult.Failed)
        {
            Console.WriteLine("FAILED: a missing folder gave " + failed);
            failures++;
        }
        SaveResult result = TaskDrop.SaveFile(42, "alpha", "beta", 1.5, -0.000001, 1.015625,
                                              0.0625, int.MinValue, folder, "note");
        Console.WriteLine("SaveFile returned " + result);
        return failures == 0 && result == SaveResult.Written ? 0 : 1;
    }
}
